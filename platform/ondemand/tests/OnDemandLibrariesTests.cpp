// Each case runs in a process of its own (a death test, started afresh), where the libraries are
// not loaded yet: the first call of one of their functions is the one that loads them.
#include "platform/ondemand/OnDemandLibraries.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/objdetect.hpp>
#include <xnnpack.h>

namespace {

bool mapped(const char* library)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(library) != std::string::npos)
            return true;
    }
    return false;
}

// Ends the child process: 0 when every check held, else the number of the first that failed.
[[noreturn]] void finish(std::initializer_list<bool> checks)
{
    int number = 1;
    for (bool check : checks) {
        if (!check)
            std::_Exit(number);
        ++number;
    }
    std::_Exit(0);
}

class OnDemandLibrariesTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OnDemandLibrariesTest, TheFirstCallLoadsTheLibrariesAndKeepsItsArguments)
{
    // A double and an int in registers of both kinds, a structure returned in one.
    EXPECT_EXIT(
        {
            const bool before = !mapped("libavutil.so") && !mapped("libavcodec.so") && !mapped("libavformat.so");
            const AVRational half = av_d2q(0.5, 100);
            finish({ before, half.num == 1 && half.den == 2, mapped("libavutil.so"), mapped("libavcodec.so"),
                mapped("libavformat.so"), mapped("libswscale.so"), mapped("libswresample.so") });
        },
        ::testing::ExitedWithCode(0), "");

    // Ten arguments, four of them on the stack: the scaler's flags among them (two algorithms at once
    // are refused).
    EXPECT_EXIT(
        {
            SwsContext* scaler = sws_getContext(
                64, 48, AV_PIX_FMT_RGB24, 32, 24, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
            SwsContext* refused = sws_getContext(64, 48, AV_PIX_FMT_RGB24, 32, 24, AV_PIX_FMT_YUV420P,
                SWS_BILINEAR | SWS_BICUBIC, nullptr, nullptr, nullptr);
            const bool made = scaler != nullptr && refused == nullptr;
            sws_freeContext(scaler);
            finish({ made });
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OnDemandLibrariesTest, FirstCallsOnManyThreadsAtOnceAllReachTheirFunctions)
{
    EXPECT_EXIT(
        {
            constexpr int threadCount = 8;
            std::barrier start(threadCount);
            std::vector<int> right(threadCount, 0);
            std::vector<std::thread> threads;
            for (int i = 0; i < threadCount; ++i) {
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    switch (i % 4) {
                    case 0:
                        right[i] = av_rescale_rnd(7, 3, 2, AV_ROUND_UP) == 11;
                        break;
                    case 1:
                        right[i] = std::strcmp(av_get_sample_fmt_name(AV_SAMPLE_FMT_FLTP), "fltp") == 0;
                        break;
                    case 2:
                        right[i] = std::strcmp(avcodec_get_name(AV_CODEC_ID_H264), "h264") == 0;
                        break;
                    default: {
                        AVFrame* frame = av_frame_alloc();
                        right[i] = frame != nullptr;
                        av_frame_free(&frame);
                    }
                    }
                });
            }
            for (auto& thread : threads)
                thread.join();
            finish({ right[0] == 1, right[1] == 1, right[2] == 1, right[3] == 1, right[4] == 1, right[5] == 1,
                right[6] == 1, right[7] == 1 });
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OnDemandLibrariesTest, LoadingAheadMapsTheLibrariesOnce)
{
    EXPECT_EXIT(
        {
            const bool before = !mapped("libavcodec.so");
            platform::loadFFmpegLibraries();
            platform::loadInferenceLibraries();
            const bool loaded = mapped("libavcodec.so") && mapped("libopencv_dnn.so");
            platform::loadFFmpegLibraries();
            platform::loadInferenceLibraries();
            finish({ before, loaded, av_rescale_q(3, AVRational { 1, 2 }, AVRational { 1, 4 }) == 6 });
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OnDemandLibrariesTest, CppFunctionsAndConstructorsOfTheInferenceLibrariesLoadThemOnFirstCall)
{
    // A constructor (the object's address in a register), then a method returning by value.
    EXPECT_EXIT(
        {
            const bool before = !mapped("libopencv_dnn.so") && !mapped("libXNNPACK.so");
            cv::dnn::Net net;
            const bool empty = net.empty();
            finish({ before, empty, mapped("libopencv_dnn.so"), mapped("libXNNPACK.so"),
                mapped("libopencv_objdetect.so"), xnn_initialize(nullptr) == xnn_status_success });
        },
        ::testing::ExitedWithCode(0), "");

    // An exception thrown inside the library reaches the caller through the first call.
    EXPECT_EXIT(
        {
            const char notAModel[] = "not a model";
            bool thrown = false;
            try {
                cv::dnn::readNetFromONNX(notAModel, sizeof notAModel);
            } catch (const cv::Exception&) {
                thrown = true;
            }
            cv::CascadeClassifier classifier;
            finish({ thrown, classifier.empty() });
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OnDemandLibrariesTest, ALibraryThatCannotBeLoadedEndsTheProcessSayingWhich)
{
    // A damaged libavutil found first, as the dynamic loader searches.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string damaged
        = folder.filePath("libavutil.so." + QString::number(LIBAVUTIL_VERSION_MAJOR)).toStdString();
    std::ofstream(damaged) << "not a library";
    const char* previous = std::getenv("LD_LIBRARY_PATH");
    const std::string kept = previous ? previous : "";
    setenv("LD_LIBRARY_PATH", folder.path().toLocal8Bit().constData(), 1);
    EXPECT_EXIT(av_frame_alloc(), ::testing::ExitedWithCode(127),
        "cannot load libavutil\\.so\\." + std::to_string(LIBAVUTIL_VERSION_MAJOR) + ": ");
    if (previous)
        setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
}

} // namespace

/*
 * Turns speech into 16 kHz mono samples and uses them to measure how far a lip-sync model may be
 * quantised to int8 without its faces drifting from fp32's. Speech comes from a WAV file or from
 * espeak-ng, and both go through the same decoder. The calibration cuts the samples into windows,
 * pairs them with face crops, and splits the pairs into a calibration set and a held-out set.
 * Activation ranges come from the first set alone, then both precisions run on the second and
 * their pixels are compared. Failures come back as error results, and the first one ends the work.
 */
#include "KalvoCompanion/avatar/LipSyncCalibration.h"

#include "KalvoCompanion/avatar/AudioConstants.h"
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "platform/media/PcmBuffer.h"
#include "platform/ml/ImageFeature.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelCalibration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

namespace kalvo {

namespace {

// The code tells callers which step failed: 1 the WAV's contents or resampling, 2 a file that
// cannot be opened, 3 espeak-ng, 4 the model's inputs, 5 missing crops, 6 too little speech.
// Errors of the ml library are passed on with their own codes.
platform::Error calibrationError(int64_t code, const QString& message)
{
    return platform::Error { QStringLiteral("LipSyncCalibration"), code, message };
}

// Reads from the last byte down, so the bytes 80 3E give 0x3E80, which is 16000. At most four
// bytes fit the result, and the caller must have checked that they are there.
uint32_t readLe(const char* p, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | uint8_t(p[i]);
    return value;
}

// The rank is checked here so that callers can index shape[2] and shape[3] without a check of
// their own. A wrong rank counts as a missing input.
const platform::ml::TensorDesc* findInput(const platform::ml::InferenceSession& session, const char* name)
{
    for (const auto& input : session.inputs())
        if (input.name == name && input.shape.size() == 4)
            return &input;
    return nullptr;
}

// The face as the player would show it: 8-bit pixels from the model's output values.
std::vector<uint8_t> facePixels(std::span<const float> values, const platform::ml::ModelManifest& manifest)
{
    std::vector<uint8_t> pixels(values.size());
    const size_t plane = values.size() / 3;
    // The values are planar, one whole colour channel after another: at 96 by 96 a plane is 9216
    // values, so index 9216 is the first of channel 1. The normalisation is undone with that
    // channel's std and mean. A value that is not finite becomes 0, since rounding it has no
    // defined result.
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t c = std::min<size_t>(i / std::max<size_t>(plane, 1), 2);
        const double pixel = (double(values[i]) * manifest.std[c] + manifest.mean[c]) / manifest.pixelScale;
        pixels[i] = uint8_t(std::clamp(std::lround(std::isfinite(pixel) ? pixel : 0.0), 0L, 255L));
    }
    return pixels;
}

// `squares` is the sum of squared pixel differences and `count` the number of pixels compared. A
// mean squared error of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB. Identical images give
// infinity, which passes any finite minimum, and nothing compared gives 0.
double psnrOf(double squares, double count)
{
    if (count <= 0)
        return 0;
    if (squares == 0)
        return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 * count / squares);
}

} // namespace

platform::Result<std::vector<float>> decodeSpeechWav(const QByteArray& bytes, const QString& name)
{
    const auto fail = [&](const QString& why) { return calibrationError(1, name + QStringLiteral(": ") + why); };
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return fail(QStringLiteral("not a WAV file"));
    int format = 0, channels = 0, bits = 0;
    double rate = 0;
    qsizetype at = 12;
    QByteArray data;
    bool haveData = false;
    // Walks the chunks until the first "data" chunk, skipping unknown ones. The format must
    // therefore come before the samples, since a format chunk after them is not read.
    while (at + 8 <= bytes.size() && !haveData) {
        const QByteArray id = bytes.mid(at, 4);
        const qsizetype size = qsizetype(readLe(bytes.constData() + at + 4, 4));
        const qsizetype body = at + 8;
        // Streamed files (espeak-ng --stdout) leave the sizes unset: the data runs to the end.
        const qsizetype available = std::min<qsizetype>(size, bytes.size() - body);
        if (id == "fmt ") {
            // The fields read below end at byte 16: the bit depth is the two bytes at offset 14.
            // The extensible sub-format at offset 24 needs 26 bytes, hence its own check.
            if (available < 16)
                return fail(QStringLiteral("its format chunk is cut short"));
            const char* p = bytes.constData() + body;
            format = int(readLe(p, 2));
            channels = int(readLe(p + 2, 2));
            rate = double(readLe(p + 4, 4));
            bits = int(readLe(p + 14, 2));
            if (format == 0xFFFE && available >= 26)
                format = int(readLe(p + 24, 2)); // the sub-format of an extensible header
        } else if (id == "data") {
            data = bytes.mid(body, available);
            haveData = true;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: a 5-byte body
        // moves on by 6. The declared size is used here, not the available one, so a chunk running
        // past the end also ends the loop.
        at = body + size + (size & 1);
        if (size < 0 || at < body)
            break;
    }
    if (channels <= 0 || rate <= 0)
        return fail(QStringLiteral("no format chunk before its samples"));
    if (!haveData)
        return fail(QStringLiteral("no samples"));
    const bool isFloat = format == 3 && bits == 32;
    if (!(format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) && !isFloat)
        return fail(QStringLiteral("format %1 with %2-bit samples is not PCM or 32-bit float").arg(format).arg(bits));
    const int width = bits / 8;
    // Whole frames only: 10 bytes of 16-bit stereo, at 4 bytes a frame, make 2 frames, and the 2
    // bytes left over are ignored.
    const qsizetype frames = data.size() / (qsizetype(width) * channels);
    if (frames <= 0)
        return fail(QStringLiteral("no samples"));
    std::vector<float> mono(size_t(frames), 0.0f);
    const char* p = data.constData();
    for (qsizetype f = 0; f < frames; ++f) {
        double sum = 0;
        for (int c = 0; c < channels; ++c, p += width) {
            if (isFloat) {
                // Copied rather than read through a cast pointer, since the sample may not be
                // aligned for a float. A non-finite sample counts as silence, so it cannot spread
                // into the average or the resampler.
                float v;
                std::memcpy(&v, p, 4);
                sum += std::isfinite(v) ? v : 0.0f;
            } else if (width == 1) {
                // 8-bit WAV samples are unsigned with silence at 128, unlike the wider ones: 0
                // becomes -1 and 255 about 0.992.
                sum += (double(uint8_t(*p)) - 128.0) / 128.0;
            } else {
                // Sign-extend from the sample's top byte.
                const uint32_t raw = readLe(p, width) << (32 - bits);
                // The shift put the sample's sign bit at bit 31, so one divisor serves 16, 24 and
                // 32 bits: a 16-bit 0x8000 becomes 0x80000000, which is -1.
                sum += double(int32_t(raw)) / 2147483648.0;
            }
        }
        mono[size_t(f)] = float(sum / channels);
    }
    if (rate == 16000)
        return mono;
    const QByteArray raw(reinterpret_cast<const char*>(mono.data()), qsizetype(mono.size() * sizeof(float)));
    const auto source = platform::PcmBuffer::make(raw, { platform::SampleFormat::float32, rate, 1, false });
    // A source that could not be made and a conversion that failed both end up as an empty
    // optional, so one check below covers them.
    const auto converted
        = source ? source->convertedOrNothing({ platform::SampleFormat::float32, 16000, 1, false }) : std::nullopt;
    if (!converted)
        return fail(QStringLiteral("its %1 Hz samples could not be resampled to 16 kHz").arg(rate));
    return converted->floatSamples();
}

platform::Result<std::vector<float>> readSpeechWav(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return calibrationError(2, path + QStringLiteral(": ") + file.errorString());
    return decodeSpeechWav(file.readAll(), path);
}

QString calibrationText()
{
    return QStringLiteral("Hello, I am glad you came back today. Shall we look at the plan for the week? "
                          "Five big boxes of fresh apples were moved through the quiet village. "
                          "Would you rather walk by the river, or take the bus to the museum? "
                          "Think about what matters most, then tell me, and we will work it out together. "
                          "Oh, wow, that is a lovely idea! Yes, really, I mean it.");
}

// Blocks the calling thread, for up to 5 seconds while the program starts and up to 60 more while
// it speaks. The "--" ends the options, so a text beginning with a dash is still spoken. The
// output is decoded only after a normal exit with code 0, so half-written speech is not used.
platform::Result<std::vector<float>> spokenSpeech(const QString& text)
{
    QProcess process;
    // The text is one argument: nothing in it reaches a shell.
    process.start(QStringLiteral("espeak-ng"), { QStringLiteral("--stdout"), QStringLiteral("--"), text });
    if (!process.waitForStarted(5000))
        return calibrationError(3,
            QStringLiteral("espeak-ng could not be started (%1); give a WAV of speech instead")
                .arg(process.errorString()));
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return calibrationError(3,
            QStringLiteral("espeak-ng failed: %1")
                .arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed()));
    return decodeSpeechWav(process.readAllStandardOutput(), QStringLiteral("espeak-ng's speech"));
}

QString lipSyncCropFolder(const QString& folder, const platform::ml::ModelFile& model)
{
    if (QFileInfo::exists(folder + QStringLiteral("/0_face.png")))
        return folder;
    // Stays true when the manifest has no four-dimensional face input, which selects the wav2lip
    // folder. Only a face size other than 96 by 96 selects the HD one.
    bool original = true;
    for (const auto& input : model.manifest.inputs)
        if (input.name == "face_image" && input.shape.size() == 4)
            original = input.shape[2] == 96 && input.shape[3] == 96;
    return folder + QLatin1Char('/')
        + modelFolderName(original ? VideoProcessingMode::wav2lip : VideoProcessingMode::wav2lipHD);
}

platform::Result<LipSyncCalibrationResult> calibrateLipSync(const platform::ml::ModelFile& model,
    const QString& cropFolder, std::span<const float> speech, const LipSyncCalibrationOptions& options)
{
    using namespace platform::ml;
    // The reference: fp32 on XNNPACK, whose lowering is what int8 quantises.
    auto opened = open(model,
        SessionOptions { .backend = Backend::Xnnpack, .precision = Precision::Fp32, .threads = options.threads });
    if (!opened)
        return opened.error();
    // Only a reference: `opened` owns the session, which is needed to the end, for its input
    // shapes, for loading the crops and for the reference faces.
    InferenceSession& fp32 = *opened.value();
    const TensorDesc* mels = findInput(fp32, "mels");
    const TensorDesc* face = findInput(fp32, "face_image");
    if (!mels || !face || !findInput(fp32, "mask_image"))
        return calibrationError(4, QString::fromStdString(model.displayName() + ": not a lip-sync model"));
    const int64_t steps = mels->shape[3];
    const int64_t height = face->shape[2];
    const int64_t width = face->shape[3];
    if (steps != AudioConstants::original().mel_step_size && steps != AudioConstants::hd().mel_step_size)
        return calibrationError(
            4, QString::fromStdString(model.displayName() + ": its mel windows are neither 16 nor 28 steps"));
    AudioFeatureExtractor features(
        steps == AudioConstants::original().mel_step_size ? AudioConstants::original() : AudioConstants::hd());

    // Counting stops at the first number lacking its face or its mask: with crops 0, 1 and 3
    // present, 2 are used.
    int crops = 0;
    while (QFileInfo::exists(QStringLiteral("%1/%2_face.png").arg(cropFolder).arg(crops))
        && QFileInfo::exists(QStringLiteral("%1/%2_mask.png").arg(cropFolder).arg(crops)))
        ++crops;
    if (crops == 0)
        return calibrationError(5, cropFolder + QStringLiteral(": no face crops (0_face.png, 0_mask.png)"));

    // The length is compared first because the subtraction is unsigned and would wrap for short
    // speech. With 4800-sample windows 640 apart, 0.42 s is 6720 samples: 1920 / 640 + 1 = 4
    // windows, the fewest accepted below.
    const int64_t windowCount = speech.size() < size_t(AvatarPlayer::windowSamples)
        ? 0
        : int64_t(speech.size() - size_t(AvatarPlayer::windowSamples)) / AvatarPlayer::samplesPerFrame + 1;
    // At least four, whatever the options ask, so that the split below has a window to hold out.
    const int wanted = std::max(options.windows, 4);
    if (windowCount < 4)
        return calibrationError(6,
            QStringLiteral("%1 s of speech is too little: it needs 0.42 s at least")
                .arg(double(speech.size()) / 16000, 0, 'f', 2));

    // Each speech window with the crop that playback shows with it: frame k of the back-and-forth loop.
    struct Sample {
        std::vector<float> mels;
        int crop;
    };
    std::vector<Sample> samples;
    const int count = int(std::min<int64_t>(windowCount, wanted));
    for (int i = 0; i < count; ++i) {
        // Spreads the picks from the first window to the last: 4 out of 10 windows gives 0, 3, 6
        // and 9. With no more windows than wanted, each is taken once.
        const int64_t k = count == 1 ? 0 : int64_t(double(i) * double(windowCount - 1) / double(count - 1));
        Sample sample { std::vector<float>(size_t(80 * steps)), 0 };
        auto made = features.melChunk(
            speech.subspan(size_t(k * AvatarPlayer::samplesPerFrame), size_t(AvatarPlayer::windowSamples)),
            sample.mels);
        if (!made)
            return made.error();
        int index = 0, direction = 1;
        // The loop repeats after 2 * crops - 2 steps, so whole rounds are left out: with 5 crops,
        // window 10 needs 10 % 8 = 2 steps. The lower bound of 1 avoids a modulo by zero with a
        // single crop.
        for (int64_t step = 0; step < k % std::max(2 * crops - 2, 1); ++step)
            std::tie(index, direction) = AvatarPlayer::stepIndex(index, direction, crops);
        sample.crop = index;
        samples.push_back(std::move(sample));
    }
    // Keyed by crop, so images shared by several windows are loaded once.
    std::map<int, std::pair<std::vector<float>, std::vector<float>>> images;
    for (const auto& sample : samples) {
        if (images.contains(sample.crop))
            continue;
        const QString stem = QStringLiteral("%1/%2").arg(cropFolder).arg(sample.crop);
        auto faceValues = inputFeatureValue(fp32, model.manifest, "face_image", stem + QStringLiteral("_face.png"));
        if (!faceValues)
            return faceValues.error();
        auto maskValues = inputFeatureValue(fp32, model.manifest, "mask_image", stem + QStringLiteral("_mask.png"));
        if (!maskValues)
            return maskValues.error();
        images[sample.crop] = { std::move(faceValues.value()), std::move(maskValues.value()) };
    }
    // The tensors refer to the vectors in `samples` and `images` rather than owning copies.
    // Neither container may be changed in a way that moves or frees those vectors while the
    // tensors are in use.
    const auto inputsOf = [&](Sample& sample) {
        auto& [faceValues, maskValues] = images[sample.crop];
        return std::vector<Tensor> { Tensor { "mels", sample.mels, { 1, 1, 80, steps } },
            Tensor { "face_image", faceValues, { 1, 3, height, width } },
            Tensor { "mask_image", maskValues, { 1, 3, height, width } } };
    };

    std::vector<std::vector<Tensor>> calibration;
    std::vector<Sample*> heldOut;
    // Indices 3, 7, 11 and so on are held out: of 96 windows, 24 are held out and 72 calibrate.
    // Taking them from all along the speech keeps both sets alike, and the score comes from
    // windows the ranges were not taken from.
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i % 4 == 3)
            heldOut.push_back(&samples[i]);
        else
            calibration.push_back(inputsOf(samples[i]));
    }
    LipSyncCalibrationResult result;
    result.crops = crops;
    result.calibrationWindows = int(calibration.size());
    result.heldOutWindows = int(heldOut.size());
    auto ranges = calibrateActivationRanges(model, calibration, SessionOptions { .threads = options.threads });
    if (!ranges)
        return ranges.error();
    result.ranges = std::move(ranges.value());

    auto int8 = openInt8(model, result.ranges, options.threads);
    if (!int8)
        return int8.error();

    std::vector<float> expected(size_t(3 * height * width)), actual(expected.size());
    double squares = 0, worst = std::numeric_limits<double>::infinity();
    for (Sample* sample : heldOut) {
        const auto in = inputsOf(*sample);
        Tensor out[] = { Tensor { "output", expected, { 1, 3, height, width } } };
        auto ran = fp32.run(in, out);
        if (!ran)
            return ran.error();
        // Points the same output tensor at the other buffer, or the int8 run would overwrite the
        // fp32 face it is compared with.
        out[0].data = actual;
        ran = int8.value()->run(in, out);
        if (!ran)
            return ran.error();
        // Compared after rounding to 8 bits, so differences too small to change a shown pixel cost
        // nothing.
        const auto a = facePixels(expected, model.manifest);
        const auto b = facePixels(actual, model.manifest);
        double window = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const double d = double(a[i]) - double(b[i]);
            window += d * d;
        }
        squares += window;
        worst = std::min(worst, psnrOf(window, double(a.size())));
    }
    // Pools the squared errors instead of averaging the windows' PSNRs, so a bad window weighs
    // more: errors of 10 and 1000 pool to 505, about 21.1 dB, where the two PSNRs would average
    // 28.1. The worst window is reported but does not decide `passed`.
    result.psnr = psnrOf(squares, double(expected.size() * heldOut.size()));
    result.worstPsnr = worst;
    result.passed = result.psnr >= options.minimumPsnr;
    return result;
}

} // namespace kalvo

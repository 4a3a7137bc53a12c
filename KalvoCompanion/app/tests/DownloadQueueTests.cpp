// The stand-in download queue: its order rules and the saved form it is restored from.
#include "KalvoCompanion/app/InMemoryDownloadQueue.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// Makes a new object on each call, so a queue that matched entries by pointer would miss the
// duplicates and cancellations below.
MentorInfoRef companion(const QString& id)
{
    Mentor mentor;
    mentor.mentorId = id;
    mentor.firstName = id;
    mentor.lastName = QStringLiteral("L");
    return std::make_shared<MentorInfo>(mentor);
}

QStringList ids(const InMemoryDownloadQueue& queue)
{
    QStringList result;
    for (const auto& mentor : queue.mentors())
        result.append(mentor->id());
    return result;
}

TEST(InMemoryDownloadQueueTest, KeepsOneEntryPerCompanionAndMovesPrioritizedToTheHead)
{
    struct Step {
        const char* id;
        bool prioritize;
        bool cancel;
        QStringList expected;
    };
    // The steps share one queue, so each expected list builds on the one before: with a, b queued,
    // prioritizing b gives b, a; prioritizing the new c gives c, b, a; cancelling b leaves c, a.
    const std::vector<Step> steps{
        {"a", false, false, {"a"}},
        {"b", false, false, {"a", "b"}},
        {"a", false, false, {"a", "b"}}, // already queued: keeps its place
        {"b", true, false, {"b", "a"}},
        {"c", true, false, {"c", "b", "a"}},
        {"b", false, true, {"c", "a"}},
        {"x", false, true, {"c", "a"}}, // not queued: nothing happens
    };
    InMemoryDownloadQueue queue;
    for (const auto& step : steps) {
        if (step.cancel)
            queue.cancelDownload(companion(QString::fromLatin1(step.id)));
        else
            queue.enqueue(companion(QString::fromLatin1(step.id)), step.prioritize);
        EXPECT_EQ(ids(queue), step.expected) << step.id;
    }
}

TEST(InMemoryDownloadQueueTest, RestoresWhatItSavedAndDropsWhatDoesNotDecode)
{
    InMemoryDownloadQueue saved;
    saved.enqueue(companion(QStringLiteral("a")), false);
    saved.enqueue(companion(QStringLiteral("b")), false);
    const QByteArray bytes = platform::json::dumpBytes(saved.queue());

    InMemoryDownloadQueue restored;
    restored.restore(bytes);
    EXPECT_EQ(ids(restored), (QStringList{"a", "b"}));

    // One bad element fails the whole list; the queue starts empty rather than half restored.
    for (const QByteArray& broken : {QByteArray("{"), QByteArray(R"([{"details":{}}])"), QByteArray("{}")}) {
        // The first input is not JSON, the second is a list whose element has empty details, the
        // third is an object instead of a list. The queue still holds a and b when the first one
        // arrives, so a failed restore must also clear earlier entries.
        restored.restore(broken);
        EXPECT_TRUE(restored.mentors().empty()) << broken.toStdString();
    }
    // No saved bytes at all is valid input too and leaves the queue empty.
    restored.restore(std::nullopt);
    EXPECT_TRUE(restored.mentors().empty());
}

} // namespace
} // namespace kalvo

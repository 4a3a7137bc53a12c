/*
 * Checks how the realtime composer turns pushed commands into a clip's stream. A test pushes
 * commands, then reads back the full stream, the open items or the serialized layout and compares
 * them with what should have been kept. Equality of commands goes by content, so the tests push
 * copies and changed originals to tell a repeat from a new command. Page findings come through a
 * process-wide cache provider, which a test installs before pushing and clears at its end.
 */
#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLPropertiesCache.h"
#include "OrbiskCorvex/output/actions/ZVKOutputRealtimeActionsStreamComposer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

// Builds a separate object on each call. The defaults describe an image, so a test names a URL and
// a content type just when it is about pages.
ZVKActionsStreamCommandRef command(ZVKActionsStreamCommandType type, const std::string& id, float time,
    std::string url = "/r/a.png", ZVKActionsStreamContentType content = ZVKActionsStreamContentTypeImage)
{
    auto c = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, id);
    c->commandType = type;
    c->time = time;
    c->resourceFullPath = url;
    c->contentType = content;
    return c;
}

// A host's cache of probe findings that knows one page, and counts how often it is asked.
struct KnownPage : ZVKActionsStreamURLPropertiesCacheProvider {
    int asked = 0;
    unsigned cachedPropertiesForURL(const std::string& url) override
    {
        ++asked;
        // For an address it does not know it answers 0, so the findings for such a page have to
        // come from elsewhere.
        return url == "https://example.org/" ? 6 : 0;
    }
    // Findings are dropped, so the provider's answers stay the same throughout a test.
    void saveToCacheProperties(unsigned, const std::string&) override { }
};

TEST(ZVKOutputRealtimeActionsStreamComposer, KeepsOpenItemsInStackingOrderAndStartsTheNextClipWithThem)
{
    ZVKOutputRealtimeActionsStreamComposer composer({ 1280, 720 }, ZVKActionsStreamVersion1_4);
    // With nothing open the layout is a single self-closing element, and the time is written with
    // two decimals.
    EXPECT_EQ(composer.serializedStringForCurrentlyOpenedItemsAtTime(1.5f),
        "<?xml version=\"1.0\"?><layout time=\"1.50\" version=\"1.4\"/>");

    const auto createA = command(ZVKActionsStreamCommandTypeCreate, "A", 1);
    const auto createB = command(ZVKActionsStreamCommandTypeCreate, "B", 2);
    const auto raiseA = command(ZVKActionsStreamCommandTypeBringToFront, "A", 3);
    composer.pushCommand(createA);
    // Eight commands are pushed in this test and seven are recorded, because this copy equals the
    // one before it.
    composer.pushCommand(createA->copy());
    composer.pushCommand(createB);
    composer.pushCommand(raiseA);
    composer.pushCommand(command(ZVKActionsStreamCommandTypeMove, "ghost", 3.5f));
    composer.pushCommand(command(ZVKActionsStreamCommandTypeCreate, "C", 4));
    composer.pushCommand(command(ZVKActionsStreamCommandTypeMove, "C", 4.5f));
    composer.pushCommand(command(ZVKActionsStreamCommandTypeClose, "C", 5));
    EXPECT_EQ(composer.fullActionsStreamCopy()->commands().size(), 7u) << "the equal push is ignored";
    // The list runs from back to front. B and A opened in that order, raising A put it behind B in
    // the list, and C is gone because it was closed. The ghost is listed although it had nothing
    // but a move.
    EXPECT_EQ(composer.openedWexasList(), (std::vector<std::string> { "B", "A", "ghost" }));
    const auto supers = composer.activeSupers();
    ASSERT_EQ(supers.size(), 2u);
    EXPECT_TRUE(*supers[0] == *createB && *supers[1] == *createA)
        << "raised, still the earlier command; a move without a create is not shown";

    const std::string snapshot = composer.serializedStringForCurrentlyOpenedItemsAtTime(6);
    EXPECT_TRUE(snapshot.starts_with("<?xml version=\"1.0\"?><layout time=\"6.00\" version=\"1.4\"><wexa "))
        << snapshot;
    EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), '\n'), 1);

    // The next clip begins with one create at time 0 for each open item, in stacking order. Even
    // the ghost, which was never created, becomes a create here.
    composer.resetToContainOnlyOpenedItems();
    const auto next = composer.fullActionsStreamCopy()->commands();
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0]->viewIdentifier(), "B");
    EXPECT_EQ(next[1]->viewIdentifier(), "A");
    for (const auto& c : next) {
        EXPECT_EQ(c->commandType, ZVKActionsStreamCommandTypeCreate);
        EXPECT_EQ(c->time, 0);
    }
    composer.reset();
    EXPECT_TRUE(composer.openedWexasList().empty());
    EXPECT_TRUE(composer.fullActionsStreamCopy()->commands().empty());

    // Identifiers are decimal numbers from a running counter, so two calls in a row differ by
    // exactly one.
    const auto first = std::stoul(ZVKOutputRealtimeActionsStreamComposer::generateIdentifier());
    EXPECT_EQ(std::stoul(ZVKOutputRealtimeActionsStreamComposer::generateIdentifier()), first + 1);
    EXPECT_EQ(ZVKOutputRealtimeActionsStreamComposer::generateMD5Identifier().size(), 32u);
}

// The local output sets the time of each command it pushes, so one the host pushes again comes
// back changed: it is recorded once, and after it a copy of it as it is now is the same command.
TEST(ZVKOutputRealtimeActionsStreamComposer, ACommandPushedAgainIsRecordedOnce)
{
    struct Case {
        const char* what;
        float copiedAt; // the time of a copy pushed after the move came back at 7 s
        std::size_t recorded;
    };
    // The create and the move make two records, and pushing the move again at 7 adds none. A copy
    // at 7 equals the move as it is now, which leaves 2; copies at 2 or 8 differ from it and make
    // 3.
    for (const Case& c : { Case { "a copy at its new time", 7, 2 }, Case { "a copy at its first time", 2, 3 },
             Case { "a copy at another time", 8, 3 } }) {
        ZVKOutputRealtimeActionsStreamComposer composer({ 1280, 720 }, ZVKActionsStreamVersion1_4);
        const auto move = command(ZVKActionsStreamCommandTypeMove, "A", 2);
        composer.pushCommand(command(ZVKActionsStreamCommandTypeCreate, "A", 1));
        composer.pushCommand(move);
        move->time = 7;
        composer.pushCommand(move);
        // A copy is a different object, so a match here rests on content and not on identity.
        auto copy = move->copy();
        copy->time = c.copiedAt;
        composer.pushCommand(copy);
        EXPECT_EQ(composer.fullActionsStreamCopy()->commands().size(), c.recorded) << c.what;
    }
}

// The stream holds each command as it was pushed: a change the host makes afterwards, or another
// output's time stamp on the same object, changes nothing recorded, and a copy of the changed
// command is a command of its own, recorded once.
TEST(ZVKOutputRealtimeActionsStreamComposer, ACommandChangedAfterItsPushChangesNothingRecorded)
{
    ZVKOutputRealtimeActionsStreamComposer composer({ 1280, 720 }, ZVKActionsStreamVersion1_4);
    ZVKOutputRealtimeActionsStreamComposer otherOutput({ 1280, 720 }, ZVKActionsStreamVersion1_4);
    const auto move = command(ZVKActionsStreamCommandTypeMove, "A", 2);
    composer.pushCommand(command(ZVKActionsStreamCommandTypeCreate, "A", 1));
    composer.pushCommand(move);
    // Changes the object after it was recorded at 2. The stream must still show 2, which requires
    // the composer to keep a copy of its own.
    move->time = 7;
    otherOutput.pushCommand(move);
    // The first copy, at time 7, is new and is recorded. The second copy and then the original
    // itself equal it and are ignored, which leaves the times 1, 2 and 7.
    composer.pushCommand(move->copy());
    composer.pushCommand(move->copy());
    composer.pushCommand(move);

    const auto recorded = composer.fullActionsStreamCopy()->commands();
    std::vector<float> times;
    for (const auto& c : recorded)
        times.push_back(c->time);
    EXPECT_EQ(times, (std::vector<float> { 1, 2, 7 }));
    // Compares each pair once, so a duplicate is caught even when the two are not neighbours.
    for (std::size_t i = 0; i < recorded.size(); ++i)
        for (std::size_t j = i + 1; j < recorded.size(); ++j)
            EXPECT_FALSE(*recorded[i] == *recorded[j]) << "recorded twice: " << i << " and " << j;
}

// Each page is probed once, local pages too, and its findings reach every command showing it
// (and the objects pushed for them), at once when they are known; the probe is let go of.
TEST(ZVKOutputRealtimeActionsStreamComposer, EveryPageIsProbedOnceAndItsFindingsReachItsCommands)
{
    const auto cache = std::make_shared<KnownPage>();
    // The provider is shared by the whole process. It is set before the first push and cleared at
    // the end, so other tests do not meet it.
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(cache);
    ZVKOutputRealtimeActionsStreamComposer composer({ 640, 360 }, ZVKActionsStreamVersion1_4);
    int updates = 0;
    composer.setActionsStreamURLPropertiesDidUpdateBlock([&] { ++updates; });
    const struct {
        const char* page;
        unsigned found;
    } pages[] = { { "https://example.org/", 6 }, { "/home/me/notes/index.html", 5 } };
    for (const auto& [page, found] : pages) {
        SCOPED_TRACE(page);
        // The counter runs on through both pages, so each round compares with its own starting
        // value.
        const int askedBefore = cache->asked;
        // The address doubles as the identifier, so each page is an item of its own with a create
        // and a move.
        const auto create = command(ZVKActionsStreamCommandTypeCreate, page, 1, page, ZVKActionsStreamContentTypeHtml);
        const auto move = command(ZVKActionsStreamCommandTypeMove, page, 2, page, ZVKActionsStreamContentTypeHtml);
        composer.pushCommand(create);
        composer.pushCommand(move);
        // The findings are written to the objects the test pushed, not just to the recorded
        // copies. There is no wait, so they must be there when the push returns.
        EXPECT_EQ(create->urlProperties, found);
        EXPECT_EQ(move->urlProperties, found);
        EXPECT_EQ(cache->asked, askedBefore + 1) << "probed once";
        EXPECT_EQ(composer.runningPageChecks(), 0u);
    }
    // Two pages with two commands each: the block ran once per command.
    EXPECT_EQ(updates, 4);
    const auto clip = composer.fullActionsStreamCopy();
    for (const auto& recorded : clip->commands())
        EXPECT_NE(recorded->urlProperties, 0u) << recorded->viewIdentifier();
    composer.resetToContainOnlyOpenedItems();
    const auto nextClip = composer.fullActionsStreamCopy();
    // Each page's create and move become a single create in the next clip, and the findings have
    // to survive that step.
    EXPECT_EQ(nextClip->commands().size(), 2u);
    for (const auto& recorded : nextClip->commands())
        EXPECT_NE(recorded->urlProperties, 0u) << "re-created at the next clip: " << recorded->viewIdentifier();
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(nullptr);
}

TEST(ZVKOutputRealtimeActionsStreamComposer, IdentifiersFromManyThreadsNeverRepeat)
{
    // The four lists exist before the threads start, so the references stay valid, and each thread
    // writes to its own list without a lock.
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made)
        threads.emplace_back([&list] {
            for (int i = 0; i < 2000; ++i)
                list.push_back(ZVKOutputRealtimeActionsStreamComposer::generateIdentifier());
        });
    // The lists are read once all threads have finished. 4 threads times 2000 identifiers make
    // 8000, and a single repeat would make the set smaller.
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> unique;
    for (const auto& list : made)
        unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), 8000u);
}

TEST(ZVKOutputRealtimeActionsStreamComposer, AKnownPageGetsItsPropertiesWithinItsOwnPush)
{
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(std::make_shared<KnownPage>());
    ZVKOutputRealtimeActionsStreamComposer composer({ 640, 360 }, ZVKActionsStreamVersion1_4);
    int updates = 0;
    composer.setActionsStreamURLPropertiesDidUpdateBlock([&] { ++updates; });
    const auto page
        = command(ZVKActionsStreamCommandTypeCreate, "web", 1, "https://example.org/", ZVKActionsStreamContentTypeHtml);
    composer.pushCommand(page);
    // Checked directly after the push with no waiting, so the update has to happen inside the
    // call, and exactly once.
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(page->urlProperties, 6u);
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(nullptr);
}

} // namespace

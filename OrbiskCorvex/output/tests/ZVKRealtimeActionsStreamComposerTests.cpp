#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLPropertiesCache.h"
#include "OrbiskCorvex/output/actions/ZVKOutputRealtimeActionsStreamComposer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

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

TEST(ZVKOutputRealtimeActionsStreamComposer, KeepsOpenItemsInStackingOrderAndStartsTheNextClipWithThem)
{
    ZVKOutputRealtimeActionsStreamComposer composer({ 1280, 720 }, ZVKActionsStreamVersion1_4);
    EXPECT_EQ(composer.serializedStringForCurrentlyOpenedItemsAtTime(1.5f),
        "<?xml version=\"1.0\"?><layout time=\"1.50\" version=\"1.4\"/>");

    const auto createA = command(ZVKActionsStreamCommandTypeCreate, "A", 1);
    const auto createB = command(ZVKActionsStreamCommandTypeCreate, "B", 2);
    const auto raiseA = command(ZVKActionsStreamCommandTypeBringToFront, "A", 3);
    composer.pushCommand(createA);
    composer.pushCommand(createA->copy());
    composer.pushCommand(createB);
    composer.pushCommand(raiseA);
    composer.pushCommand(command(ZVKActionsStreamCommandTypeMove, "ghost", 3.5f));
    composer.pushCommand(command(ZVKActionsStreamCommandTypeCreate, "C", 4));
    composer.pushCommand(command(ZVKActionsStreamCommandTypeMove, "C", 4.5f));
    composer.pushCommand(command(ZVKActionsStreamCommandTypeClose, "C", 5));
    EXPECT_EQ(composer.fullActionsStreamCopy()->commands().size(), 7u) << "the equal push is ignored";
    EXPECT_EQ(composer.openedWexasList(), (std::vector<std::string> { "B", "A", "ghost" }));
    EXPECT_EQ(composer.activeSupers(), (ZVKActionsStreamCommandList { createB, createA }))
        << "raised, still the earlier command; a move without a create is not shown";

    const std::string snapshot = composer.serializedStringForCurrentlyOpenedItemsAtTime(6);
    EXPECT_TRUE(snapshot.starts_with("<?xml version=\"1.0\"?><layout time=\"6.00\" version=\"1.4\"><wexa "))
        << snapshot;
    EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), '\n'), 1);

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
    for (const Case& c : { Case { "a copy at its new time", 7, 2 }, Case { "a copy at its first time", 2, 3 },
             Case { "a copy at another time", 8, 3 } }) {
        ZVKOutputRealtimeActionsStreamComposer composer({ 1280, 720 }, ZVKActionsStreamVersion1_4);
        const auto move = command(ZVKActionsStreamCommandTypeMove, "A", 2);
        composer.pushCommand(command(ZVKActionsStreamCommandTypeCreate, "A", 1));
        composer.pushCommand(move);
        move->time = 7;
        composer.pushCommand(move);
        auto copy = move->copy();
        copy->time = c.copiedAt;
        composer.pushCommand(copy);
        EXPECT_EQ(composer.fullActionsStreamCopy()->commands().size(), c.recorded) << c.what;
    }
}

TEST(ZVKOutputRealtimeActionsStreamComposer, IdentifiersFromManyThreadsNeverRepeat)
{
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made)
        threads.emplace_back([&list] {
            for (int i = 0; i < 2000; ++i)
                list.push_back(ZVKOutputRealtimeActionsStreamComposer::generateIdentifier());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> unique;
    for (const auto& list : made)
        unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), 8000u);
}

TEST(ZVKOutputRealtimeActionsStreamComposer, AKnownPageGetsItsPropertiesWithinItsOwnPush)
{
    struct Cache : ZVKActionsStreamURLPropertiesCacheProvider {
        unsigned cachedPropertiesForURL(const std::string&) override { return 6; }
        void saveToCacheProperties(unsigned, const std::string&) override { }
    };
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(std::make_shared<Cache>());
    ZVKOutputRealtimeActionsStreamComposer composer({ 640, 360 }, ZVKActionsStreamVersion1_4);
    int updates = 0;
    composer.setActionsStreamURLPropertiesDidUpdateBlock([&] { ++updates; });
    const auto page
        = command(ZVKActionsStreamCommandTypeCreate, "web", 1, "https://example.org/", ZVKActionsStreamContentTypeHtml);
    composer.pushCommand(page);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(page->urlProperties, 6u);
    ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(nullptr);
}

} // namespace

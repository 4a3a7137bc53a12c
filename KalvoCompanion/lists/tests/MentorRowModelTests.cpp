/*
 * Pins down when a companion row tells its subscribers of a change, which fields count when rows,
 * lists of rows and row actions are compared, and how initials come from a name. Announcements are
 * counted by subscribing before the setters run and comparing the count after them. Rows are
 * compared singly and as lists, where order and length count too.
 */
#include "KalvoCompanion/lists/MentorRowAction.h"
#include "KalvoCompanion/lists/MentorRowModel.h"
#include "KalvoCompanion/shell/TextHelpers.h"
#include "ListsPeerFixture.h"

#include <gtest/gtest.h>

namespace kalvo::lists_test {
namespace {

using Status = MentorRowModel::Status;

// Counts the changes announced after subscribing (the first delivery is the current value).
template <class T> struct ChangeCounter {
    // The callback holds this object's address, so a counter must stay where it was made for as
    // long as it is subscribed.
    explicit ChangeCounter(platform::Published<T>& field)
        : subscription(field.subscribe([this](const T&) { ++deliveries; }, platform::Delivery::immediate))
    {
    }
    int changes() const { return deliveries - 1; }
    int deliveries = 0;
    // Declared after the count on purpose: members are set up in this order, and subscribing
    // already delivers once. The other way round, that delivery would be wiped by the 0 and
    // changes() would start at -1.
    platform::Subscription subscription;
};

TEST(MentorRowModelTest, FieldsAnnounceOnlyRealChanges)
{
    MentorRowModel row(companion("a"), std::nullopt, false);
    ChangeCounter mentor(row.mentorPublisher());
    ChangeCounter status(row.statusPublisher());
    ChangeCounter favorite(row.isFavoritePublisher());

    auto sameId = companion("a");
    row.setMentor(sameId);
    EXPECT_EQ(row.mentor(), sameId) << "the new object is stored";
    EXPECT_EQ(mentor.changes(), 0) << "but nobody is told";
    row.setMentor(companion("b"));
    EXPECT_EQ(mentor.changes(), 1);

    row.setStatus(std::nullopt);
    EXPECT_EQ(status.changes(), 0);
    // Going from no status to offline is a change, the repeat is not, so the two calls add up to
    // one.
    row.setStatus(Status::offline);
    row.setStatus(Status::offline);
    EXPECT_EQ(status.changes(), 1);

    row.setIsFavorite(false);
    row.setIsFavorite(true);
    EXPECT_EQ(favorite.changes(), 1);
}

// The two equal rows differ in status and in the loading flag; the favourite mark alone is enough
// to make rows unequal.
TEST(MentorRowModelTest, EqualityIgnoresPresenceAndLoading)
{
    auto a = std::make_shared<MentorRowModel>(companion("a"), Status::online, true);
    a->setIsFavoriteLoading(true);
    auto sameCompanion = std::make_shared<MentorRowModel>(companion("a"), std::nullopt, true);
    auto b = std::make_shared<MentorRowModel>(companion("b"), std::nullopt, true);
    auto notFavourite = std::make_shared<MentorRowModel>(companion("a"), std::nullopt, false);

    EXPECT_TRUE(*a == *sameCompanion);
    EXPECT_FALSE(*a == *notFavourite);
    EXPECT_TRUE(rowListsEqual({ a }, { sameCompanion }));
    EXPECT_FALSE(rowListsEqual({ a, b }, { b, a }));
    EXPECT_FALSE(rowListsEqual({ a }, { a, b }));
    EXPECT_TRUE(MentorRowAction::favorite(companion("a")) == MentorRowAction::favorite(companion("a")));
    EXPECT_FALSE(MentorRowAction::favorite(companion("a")) == MentorRowAction::link(companion("a")));
}

TEST(MentorRowModelTest, InitialsOfFirstAndLastName)
{
    Mentor details;
    details.mentorId = "x";
    details.firstName = "Maya";
    details.lastName = "Stone";
    EXPECT_EQ(MentorRowModel(std::make_shared<MentorInfo>(details), std::nullopt, false).initials(), "MS");
    details.lastName.clear();
    // With no last name the row must agree with the helper given "Maya " and its trailing space.
    EXPECT_EQ(MentorRowModel(std::make_shared<MentorInfo>(details), std::nullopt, false).initials(),
        initials(QStringLiteral("Maya ")));
}

} // namespace
} // namespace kalvo::lists_test

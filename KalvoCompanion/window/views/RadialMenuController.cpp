/*
 * Runs the ring of companion bubbles through a hidden, animating and visible cycle. show() builds
 * fresh bubbles from the cached companions, hide() gets rid of them, and finishTransition()
 * settles the state, then compares it with the pointer and starts the opposite move if the two
 * disagree. show(), hide(), select() and remove() act from a settled state, so a request made
 * during an animation is dropped, not queued. The order of m_items stands for the slots on the
 * arc. The bubbles belong to the container widget, so the callbacks here hold weak pointers and
 * check them first.
 */
#include "RadialMenuController.h"

#include "Animator.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

#include <algorithm>

namespace kalvo {

namespace {

// Hands the queue's events to the bubbles shown at the time.
class BubbleDownloadListener : public MentorDownloadManager::DownloadProgressListener {
public:
    explicit BubbleDownloadListener(RadialMenuController* controller)
        : m_controller(controller)
    {
    }
    void downloadStateChanged(const MentorDownloadManager::DownloadState& state, const MentorInfoRef& mentor,
        const std::shared_ptr<RBProgress>&) override
    {
        if (!m_controller)
            return;
        // The bubbles compare the companion's id themselves, so the event goes to all live ones
        // unfiltered.
        for (const auto& item : m_controller->items())
            if (item)
                item->downloadStateChanged(state, mentor);
    }

private:
    // Qt clears this when the controller is destroyed, so an event delivered by someone still
    // sharing the listener finds null and is dropped.
    QPointer<RadialMenuController> m_controller;
};

} // namespace

RadialMenuController::RadialMenuController(RadialMenuServices services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    if (m_services.addDownloadListener) {
        // The member keeps the listener alive: the receiver holds it weakly, so without it the
        // listener would die with this constructor.
        m_downloadListener = std::make_shared<BubbleDownloadListener>(this);
        m_services.addDownloadListener(m_downloadListener);
    }
    if (m_services.remoteStatuses) {
        QPointer<RadialMenuController> self(this);
        m_observableSubscribers
            = m_services.remoteStatuses->subscribe([self](const RadialMenuServices::StatusMap& map) {
                  if (self)
                      self->updateStatuses(map);
              });
    }
}

RadialMenuController::~RadialMenuController()
{
    // The bubbles are children of the container, not of this object, so they would stay on screen
    // if they were not removed here.
    removeAllItems();
}

void RadialMenuController::setDelegate(QObject* delegate)
{
    m_delegate = delegate;
}

RadialMenuControllerDelegate* RadialMenuController::delegate() const
{
    // The cast crosses from QObject to the interface. It gives null both for a destroyed delegate
    // and for one that does not implement the interface, so callers need a single check.
    return dynamic_cast<RadialMenuControllerDelegate*>(m_delegate.data());
}

std::vector<RadialMenuItem*> RadialMenuController::liveItems() const
{
    // A separate list, so that m_items may change while a caller loops over it. Entries whose
    // bubble is already destroyed are left out.
    std::vector<RadialMenuItem*> items;
    for (const auto& item : m_items)
        if (item)
            items.push_back(item);
    return items;
}

QPointF RadialMenuController::centre(QWidget* container) const
{
    // The middle has the same coordinates whether y grows up or down, so no flip is needed here.
    return { container->width() / 2.0, container->height() / 2.0 };
}

QRectF RadialMenuController::menuFrame() const
{
    RadialMenuControllerDelegate* owner = delegate();
    QWidget* container = owner ? owner->radialMenuContainer() : nullptr;
    if (!container)
        return {};
    return layout().menuFrame(container->size());
}

void RadialMenuController::show(bool animated)
{
    // Opening starts from hidden, when m_items is empty. reloadItems() appends, so opening twice
    // would double the bubbles.
    if (m_status != Status::hidden)
        return;
    if (RadialMenuControllerDelegate* owner = delegate();
        owner && owner->activity() != MentorViewController::Activity::idle)
        return;
    reloadItems();
    // Without a container, a source of companions or another companion to offer, the menu stays
    // hidden and can be tried again.
    if (m_items.empty())
        return;
    m_status = Status::animating;
    for (RadialMenuItem* item : liveItems()) {
        item->isAnimating = true;
        item->applyFrame(true);
        item->show();
        if (!animated) {
            item->isAnimating = false;
            continue;
        }
        QPointer<RadialMenuItem> bubble(item);
        QPointer<RadialMenuController> self(this);
        auto* animator = new Animator(item->visibilityAnimation(true), m_services.animatorClock);
        animator->add(item, [self, bubble](bool) {
            // This clears the bubble's isAnimating flag and must come before the controller's
            // check, or the last bubble would still count as moving and the menu would stay in
            // animating.
            if (bubble)
                bubble->finishVisibilityAnimation({});
            if (self)
                self->itemAnimationDidFinish(true);
        });
    }
    // Without animations no callback will arrive, so the transition is closed here.
    if (!animated)
        finishTransition(true);
}

void RadialMenuController::hide(bool animated)
{
    if (m_status != Status::visible)
        return;
    // With no bubbles left, for example after the last one was deleted, no callback would report
    // the end, so the state changes directly.
    if (m_items.empty()) {
        m_status = Status::hidden;
        return;
    }
    m_status = Status::animating;
    if (!animated) {
        finishTransition(false);
        return;
    }
    for (RadialMenuItem* item : liveItems()) {
        item->isAnimating = true;
        QPointer<RadialMenuItem> bubble(item);
        QPointer<RadialMenuController> self(this);
        auto* animator = new Animator(item->visibilityAnimation(false), m_services.animatorClock);
        animator->add(item, [self, bubble](bool) {
            if (bubble) {
                // The closing animation stops halfway to the tucked position, so the bubble is put
                // on its hidden frame here.
                bubble->applyFrame(false);
                bubble->finishVisibilityAnimation({});
            }
            if (self)
                self->itemAnimationDidFinish(false);
        });
    }
}

void RadialMenuController::removeAllItems()
{
    // deleteLater() and not delete, because this can run inside the finish callback of one of
    // these bubbles.
    for (RadialMenuItem* item : liveItems())
        item->deleteLater();
    m_items.clear();
    m_status = Status::hidden;
}

void RadialMenuController::reloadItems()
{
    RadialMenuControllerDelegate* owner = delegate();
    QWidget* container = owner ? owner->radialMenuContainer() : nullptr;
    if (!container || !m_services.cachedMentors)
        return;
    MentorInfoList mentors = m_services.cachedMentors();
    sortByLastUsedTime(mentors);
    // The companion in the centre must not appear on the ring as well.
    if (activeMentor)
        std::erase_if(mentors, [this](const MentorInfoRef& m) { return m && m->id() == activeMentor->id(); });
    // Slots and bubbles can differ in number: 3 companions give 8 slots with bubbles in slots 0 to
    // 2, while 20 give 12 slots and leave out the companions from index 12 on.
    m_numberOfItems = RadialLayout::slotsFor(int64_t(mentors.size()));
    const RadialLayout layout = this->layout();
    const int64_t end = std::min<int64_t>(int64_t(mentors.size()), startingItemIndex() + m_numberOfItems);
    std::vector<RadialMenuItem*> added;
    for (int64_t i = startingItemIndex(); i < end; ++i) {
        const MentorInfoRef& mentor = mentors[size_t(i)];
        const QString key = mentor->details.userId.value_or(QStringLiteral("Unknown"));
        std::optional<signalling::UserStatus> status;
        if (m_services.remoteStatuses) {
            const auto statuses = m_services.remoteStatuses->value();
            if (auto found = statuses.find(key); found != statuses.end())
                status = found->second;
        }
        QWidget* avatar = m_services.makeAvatarView ? m_services.makeAvatarView(mentor) : nullptr;
        auto* item = new RadialMenuItem(mentor, status, layout.contentSize, avatar, container);
        item->hide();
        // The size of m_items before the insertion is the new bubble's slot, which keeps index and
        // slot equal.
        layOut(item, int64_t(m_items.size()), container);
        m_items.emplace_back(item);
        added.push_back(item);
    }
    // The bubbles go behind everything else of the container, in order.
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        (*it)->lower();
}

void RadialMenuController::layOut(RadialMenuItem* item, int64_t slot, QWidget* container)
{
    const RadialLayout layout = this->layout();
    // This stores the origins without moving the bubble; the caller follows with applyFrame() or
    // an animation.
    item->setPlacement(layout.slotAngle(slot), centre(container), layout.spacing);
    // transfer() creates animators inside the bubble, which need the same clock as the menu's own.
    item->animatorClock = m_services.animatorClock;
    QPointer<RadialMenuController> self(this);
    item->onSelect = [self](RadialMenuItem* bubble) {
        if (self)
            self->select(bubble);
    };
    item->onDelete = [self](RadialMenuItem* bubble) {
        if (self)
            self->deleteCompanion(bubble);
    };
    item->loadAvatar();
}

// Called as each bubble ends its opening or closing; while another is still moving it returns
// early. A bubble destroyed on the way drops out of liveItems() and cannot hold up the rest.
void RadialMenuController::itemAnimationDidFinish(bool visible)
{
    for (RadialMenuItem* item : liveItems())
        if (item->isAnimating)
            return;
    finishTransition(visible);
}

void RadialMenuController::finishTransition(bool visible)
{
    // Without a delegate, or while the companion window is busy, the pointer counts as away, so a
    // menu that has just opened closes again.
    bool hovering = false;
    if (RadialMenuControllerDelegate* owner = delegate();
        owner && owner->activity() == MentorViewController::Activity::idle)
        hovering = owner->isHoveringOverRelevantView();
    // The state is set, and after a closing the old bubbles are dropped, before the calls below:
    // show() and hide() test the state, and show() needs an empty list.
    m_status = visible ? Status::visible : Status::hidden;
    if (!visible)
        removeAllItems();
    // The pointer left during the opening, or came back during the closing.
    if (visible != hovering) {
        if (hovering)
            show(true);
        else
            hide(true);
    }
}

// Swaps the chosen bubble with the companion in the centre. If the bubble in slot 2 is chosen,
// bubbles 0 and 1 go to slots 1 and 2, the previous companion takes slot 0, and the bubbles from
// slot 3 on stay where they are.
void RadialMenuController::select(RadialMenuItem* item)
{
    RadialMenuControllerDelegate* owner = delegate();
    if (m_status != Status::visible || !owner)
        return;
    QWidget* container = owner->radialMenuContainer();
    auto found = std::find(m_items.begin(), m_items.end(), item);
    if (!container || found == m_items.end())
        return;
    const int64_t j = found - m_items.begin();
    item->raise();
    m_status = Status::animating;
    QPointer<RadialMenuController> self(this);
    QPointer<RadialMenuItem> chosen(item);
    item->transfer(true, true, container, owner->playerContainerView(), [self, chosen] {
        if (!self || !chosen)
            return;
        // The chosen companion takes the centre with the bubble's player.
        const MentorInfoRef mentor = chosen->mentor();
        // The window is handed the player while the bubble still exists; the bubble is scheduled
        // for deletion further down.
        if (RadialMenuControllerDelegate* owner = self->delegate())
            owner->showMentor(mentor, false, chosen->playerView());
        if (self->m_services.setCurrentMentor)
            self->m_services.setCurrentMentor(mentor);
        // The returning companion may have been inserted at index 0 since, so the entry is found
        // by its pointer and not by the old j.
        std::erase(self->m_items, chosen);
        chosen->deleteLater();
        // This flight lasts 300 ms plus 400 ms of settling, longer than the 300 ms arc moves, so
        // those need not report their end to the controller.
        self->finishTransition(true);
    });
    // The bubbles before it move one slot on along the ring, clockwise.
    const RadialLayout layout = this->layout();
    for (int64_t i = 0; i < j; ++i) {
        RadialMenuItem* bubble = m_items[size_t(i)];
        if (!bubble)
            continue;
        // The new slot is stored first, because finishArcMove() puts the bubble on the stored
        // origin when the arc ends.
        bubble->setPlacement(layout.slotAngle(i + 1), centre(container), layout.spacing);
        bubble->isAnimating = true;
        QPointer<RadialMenuItem> moved(bubble);
        auto* animator = new Animator(
            bubble->arcAnimation(centre(container), layout.ringRadius, layout.slotAngle(i), layout.slotAngle(i + 1)),
            m_services.animatorClock);
        animator->add(bubble, [moved](bool) {
            if (moved)
                moved->finishArcMove({});
        });
    }
    // The companion that was shown comes out at the head of the arc.
    if (RadialMenuItem* previous = owner->makeRadialMenuItemForCurrentMentor(item)) {
        previous->setParent(container);
        // transfer() below flies between the origins set here, so this has to come first.
        layOut(previous, 0, container);
        m_items.insert(m_items.begin(), QPointer<RadialMenuItem>(previous));
        if (QWidget* player = owner->playerContainerView())
            previous->stackUnder(player);
        previous->transfer(false, true, container, owner->playerContainerView(), {});
    }
}

void RadialMenuController::deleteCompanion(RadialMenuItem* item)
{
    if (!item)
        return;
    const MentorInfoRef mentor = item->mentor();
    if (m_services.cachedMentors && mentor) {
        const MentorInfoList cached = m_services.cachedMentors();
        const bool isCached = std::any_of(
            cached.begin(), cached.end(), [&](const MentorInfoRef& m) { return m && m->id() == mentor->id(); });
        if (isCached) {
            // A companion that cannot be removed keeps its bubble and its download. One that is
            // not cached skips this block and just loses its bubble.
            if (!m_services.removeCachedMentor || !m_services.removeCachedMentor(mentor))
                return;
            if (m_services.cancelDownload)
                m_services.cancelDownload(mentor);
        }
    }
    remove(item);
}

// Closes the gap a bubble leaves. If index 1 of five goes, the bubbles at 2, 3 and 4 move to slots
// 1, 2 and 3. The slot count stays as it was at the opening, so the angles do not shift.
void RadialMenuController::remove(RadialMenuItem* item)
{
    RadialMenuControllerDelegate* owner = delegate();
    if (m_status != Status::visible || !owner)
        return;
    QWidget* container = owner->radialMenuContainer();
    auto found = std::find(m_items.begin(), m_items.end(), item);
    if (!container || found == m_items.end())
        return;
    const int64_t j = found - m_items.begin();
    const RadialLayout layout = this->layout();
    // The bubbles behind it move back one slot, counter-clockwise.
    std::vector<RadialMenuItem*> following;
    for (size_t h = size_t(j) + 1; h < m_items.size(); ++h)
        if (m_items[h])
            following.push_back(m_items[h]);
    // Out of the list at once, so a closing that starts now leaves this bubble alone; its own fade
    // deletes it.
    m_items.erase(found);
    // When the last bubble of the arc goes, nothing has to move and the menu stays visible.
    if (!following.empty()) {
        m_status = Status::animating;
        // Shared by the callbacks of this removal, so that the last bubble to arrive closes the
        // transition.
        auto moving = std::make_shared<std::vector<QPointer<RadialMenuItem>>>();
        for (size_t k = 0; k < following.size(); ++k) {
            RadialMenuItem* bubble = following[k];
            const int64_t to = j + int64_t(k);
            bubble->setPlacement(layout.slotAngle(to), centre(container), layout.spacing);
            bubble->isAnimating = true;
            moving->emplace_back(bubble);
            QPointer<RadialMenuItem> moved(bubble);
            QPointer<RadialMenuController> self(this);
            auto* animator = new Animator(bubble->arcAnimation(centre(container), layout.ringRadius,
                                              layout.slotAngle(to + 1), layout.slotAngle(to)),
                m_services.animatorClock);
            animator->add(bubble, [self, moved, moving](bool) {
                if (moved)
                    moved->finishArcMove({});
                if (!self)
                    return;
                for (const auto& other : *moving)
                    if (other && other->isAnimating)
                        return;
                self->finishTransition(true);
            });
        }
    }
    // The removed bubble fades out and leaves.
    auto* effect = new QGraphicsOpacityEffect(item);
    // The bubble takes ownership of the effect, and Qt deletes any effect it had before.
    item->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity");
    fade->setDuration(200);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    QPointer<RadialMenuItem> leaving(item);
    auto* animator = new Animator(fade, m_services.animatorClock);
    animator->add(item, [leaving](bool) {
        if (leaving)
            leaving->deleteLater();
    });
}

void RadialMenuController::updateStatuses(const RadialMenuServices::StatusMap& statuses)
{
    // An empty map leaves the badges as they are, and so does a map that lacks the bubble's user.
    if (statuses.empty())
        return;
    for (RadialMenuItem* item : liveItems()) {
        const auto& userId = item->mentor() ? item->mentor()->details.userId : std::nullopt;
        // A bubble built without a status has no badge model to update.
        if (!userId || !item->statusBadgeModel())
            continue;
        if (auto found = statuses.find(*userId); found != statuses.end())
            item->statusBadgeModel()->status = found->second;
    }
}

} // namespace kalvo

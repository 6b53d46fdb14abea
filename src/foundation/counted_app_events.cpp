/*
 * Charges the events that one source posts to the main thread against that source's account in a
 * QueueBudget. The quota takes the charge, waiting for room unless it runs on the main thread. A
 * CountedEvent then carries that charge and gives it back when the framework deletes it. A Room
 * holds a charge that was taken before its payload existed. The quota, its Rooms and its events
 * all hold one Share through shared_ptr, so the account outlives the quota while events are still
 * queued. Each charge is kEventOverhead plus the payload bytes.
 */
#include "foundation/counted_app_events.h"

#include <wx/thread.h>

#include <utility>

namespace kt {

struct AppEventQuota::Share {
    explicit Share(QueueBudget& budget) : budget(budget) {}
    QueueBudget& budget;
    QueueBudget::Account account;
};

namespace {

// Gives its charge back when the framework deletes it. A copy (Clone) is a plain event that
// holds no charge.
class CountedEvent : public wxThreadEvent {
  public:
    CountedEvent(AppEventId id, std::shared_ptr<AppEventQuota::Share> share, size_t charge)
        : wxThreadEvent(wxEVT_THREAD, id), share_(std::move(share)), charge_(charge) {}
    ~CountedEvent() override { share_->budget.giveBack(share_->account, charge_); }
    CountedEvent(const CountedEvent&) = delete;
    CountedEvent& operator=(const CountedEvent&) = delete;

    // The copy is a plain wxThreadEvent because a second CountedEvent would give the same charge
    // back twice.
    wxEvent* Clone() const override { return new wxThreadEvent(*this); }

  private:
    const std::shared_ptr<AppEventQuota::Share> share_;
    const size_t charge_;
};

}  // namespace

QueueBudget& AppEventQuota::sharedBudget() {
    // Allocated and never deleted, so that events deleted late in shutdown still find their
    // budget.
    static QueueBudget* const budget = new QueueBudget(kDefaultLimits);
    return *budget;
}

AppEventQuota::AppEventQuota(QueueBudget& budget) : share_(std::make_shared<Share>(budget)) {}

AppEventQuota::~AppEventQuota() {
    cancel();
}

AppEventQuota::Room::Room(std::shared_ptr<Share> share, size_t charge)
    : share_(std::move(share)), charge_(charge) {}

AppEventQuota::Room::~Room() {
    if (share_) {
        share_->budget.giveBack(share_->account, charge_);
    }
}

AppEventQuota::Room::Room(Room&& other) noexcept
    : share_(std::move(other.share_)), charge_(std::exchange(other.charge_, 0)) {}

AppEventQuota::Room& AppEventQuota::Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        // The old contents move into a temporary, which gives their charge back when it goes,
        // before this Room takes over the other's.
        Room gone(std::move(*this));
        share_ = std::move(other.share_);
        charge_ = std::exchange(other.charge_, 0);
    }
    return *this;
}

void AppEventQuota::setKind(QueueBudget::Kind kind) {
    share_->budget.setKind(share_->account, kind);
}

bool AppEventQuota::takeCharge(size_t charge) {
    QueueBudget& budget = share_->budget;
    // Once cancelled the source is closing: what fits still goes, nothing waits. The main thread
    // never waits: it alone makes room.
    const bool taken = !wxThread::IsMain() && budget.take(share_->account, charge);
    // When the waiting take failed or was skipped, takeNow still takes what fits without waiting;
    // only when that fails too is the post counted as dropped.
    if (!taken && !budget.takeNow(share_->account, charge)) {
        dropped_.fetch_add(1);
        return false;
    }
    return true;
}

wxThreadEvent* AppEventQuota::newEvent(AppEventId id, size_t payloadBytes) {
    const size_t charge = kEventOverhead + payloadBytes;
    // An id that no handler is bound for returns here before any charge is taken, so it is not
    // counted as dropped.
    if (!appEventHandled(id) || !takeCharge(charge)) {
        return nullptr;
    }
    return new CountedEvent(id, share_, charge);
}

AppEventQuota::Room AppEventQuota::reserve(AppEventId id, size_t payloadBytes) {
    const size_t charge = kEventOverhead + payloadBytes;
    if (!appEventHandled(id) || !takeCharge(charge)) {
        return Room();
    }
    return Room(share_, charge);
}

wxThreadEvent* AppEventQuota::newEvent(AppEventId id, Room room, size_t payloadBytes) {
    const size_t charge = kEventOverhead + payloadBytes;
    if (!room) {
        return nullptr;
    }
    // Example: a room holding 1024+500 with a payload of 800 takes 300 more, and a payload of 200
    // gives 300 back.
    if (charge > room.charge_ && !takeCharge(charge - room.charge_)) {
        return nullptr;  // the room goes back with it
    }
    if (charge < room.charge_) {
        share_->budget.giveBack(share_->account, room.charge_ - charge);
    }
    // The event holds the charge from here on.
    room.share_.reset();
    room.charge_ = 0;
    return new CountedEvent(id, share_, charge);
}

bool AppEventQuota::postString(AppEventId id, const wxString& text) {
    wxThreadEvent* event = newEvent(id, textBytes(text));
    if (event == nullptr) {
        return false;
    }
    event->SetString(text);
    return queueAppEvent(event);
}

bool AppEventQuota::postString(AppEventId id, Room room, const wxString& text) {
    wxThreadEvent* event = newEvent(id, std::move(room), textBytes(text));
    if (event == nullptr) {
        return false;
    }
    event->SetString(text);
    return queueAppEvent(event);
}

void AppEventQuota::cancel() {
    share_->budget.cancel(share_->account);
}

// The charge of events still waiting, kEventOverhead included.
size_t AppEventQuota::queued() const {
    return share_->budget.queued(share_->account);
}

}  // namespace kt

// Test support for the application's handlers: an application bound as start-up binds it, with
// its configuration in a file of its own, and a recorder of what it posts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "app/local_application.h"
#include "foundation/app_events.h"

namespace kt::test {

class HandlerApplication : public LocalApplication {
  public:
    explicit HandlerApplication(std::chrono::milliseconds exitBound = kExitBound)
        : LocalApplication(exitBound) {
        char pattern[] = "/tmp/kt-handlers-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ConfigFileChoice choice;
        choice.kind = ConfigFileChoice::Kind::Explicit;
        choice.configPath = choice.localFile = dir_ + "/k.ini";
        configuration.open(choice);
        bindApplicationHandlers();
    }
    ~HandlerApplication() override {
        unbindApplicationHandlers();
        configuration.close();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    wxString setting(const wxString& key) { return configGetString(key, "<missing>"); }
    void setAutoFindDefault(bool on) { options_.autoFindDefault = on; }

    using LocalApplication::activeLog;
    using LocalApplication::clientDriver;
    using LocalApplication::traceMessages;

  private:
    std::string dir_;
};

// Records the events of the given ids in the order they are handled. Bound after the application,
// so it sees them before the application's own handlers; it passes them on unless told not to.
class RecordedEvents {
  public:
    RecordedEvents(std::initializer_list<AppEventId> ids, bool passOn = true)
        : ids_(ids), passOn_(passOn) {
        for (AppEventId id : ids_) {
            bindAppEvent(id, &RecordedEvents::on, this);
        }
    }
    ~RecordedEvents() {
        for (AppEventId id : ids_) {
            unbindAppEvent(id, &RecordedEvents::on, this);
        }
    }

    std::vector<int> ids() const {
        std::vector<int> out;
        for (const wxThreadEvent& event : events) {
            out.push_back(event.GetId());
        }
        return out;
    }
    // The events of one id.
    std::vector<wxThreadEvent> of(AppEventId id) const {
        std::vector<wxThreadEvent> out;
        for (const wxThreadEvent& event : events) {
            if (event.GetId() == id) {
                out.push_back(event);
            }
        }
        return out;
    }

    std::vector<wxThreadEvent> events;

  private:
    void on(wxThreadEvent& event) {
        event.Skip(passOn_);
        events.push_back(event);
    }

    std::vector<AppEventId> ids_;
    bool passOn_;
};

}  // namespace kt::test

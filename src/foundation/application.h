// What every subsystem may ask of the application object: its configuration accessors and its
// channel for texts meant for the person who started the program. The application object
// (app/ConsoleApplication) implements it; tests implement it with fakes.
//
// Thread-safety: every operation may be called from any thread. The configuration accessors are
// serialised by one mutex that is innermost in the lock order: they take no other lock.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/server_registry.h"

namespace kt {

class Application {
  public:
    virtual ~Application() = default;

    // Writes flush the file at once when they succeed (configWriteInt only when asked).
    virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
    virtual bool configWriteBool(const wxString& key, bool value) = 0;
    virtual bool configWriteInt(const wxString& key, long value, bool flush) = 0;

    // Reads never write anything, not even the default. A value whose bytes in the file are not
    // UTF-8 reads as ISO-8859-1 text.
    virtual bool configReadString(const wxString& key, wxString& out) = 0;
    // The value's bytes as the file holds them, for what runs or opens a value (hook commands).
    virtual bool configReadBytes(const wxString& key, std::string& out) {
        wxString text;
        if (!configReadString(key, text)) {
            return false;
        }
        out = text.utf8_string();
        return true;
    }
    virtual bool configReadStringDefault(const wxString& key, wxString& out,
                                         const wxString& defaultValue) = 0;
    virtual wxString configGetString(const wxString& key, const wxString& defaultValue) = 0;
    virtual bool configReadLong(const wxString& key, long& out, long defaultValue) = 0;
    virtual int configGetInt(const wxString& key, int defaultValue) = 0;
    virtual long configGetLong(const wxString& key, long defaultValue) = 0;
    virtual bool configGetBool(const wxString& key, bool defaultValue) = 0;
    // How many configuration writes have failed so far (a write refused, or a file that could
    // not be saved); a command that changes settings compares it before and after.
    virtual unsigned long configWriteFailures() { return 0; }

    // The peer address text and the TLS peer certificate text of a connection; empty when no
    // connection has that id.
    virtual wxString getConnectionIpAsString(uint16_t connectionId) = 0;
    virtual wxString getSslPeerInfoString(uint16_t connectionId) = 0;

    // Texts for the invoking user: the redirect file, else standard error for a daemon, else
    // standard output.
    virtual void responseOutputter(const wxString& text) = 0;

    // Runs `reader` on the registry of servers and devices, holding the server-map mutex for the
    // whole call. The reader must not take that mutex again or wait for the main thread. An
    // application without a registry shows an empty one.
    virtual void readServers(const std::function<void(const ServerRegistry&)>& reader) {
        const ServerRegistry none;
        reader(none);
    }
    // The server part of the automatic-use keys for one record (already safe inside a key).
    virtual wxString qualifiedServerName(const ServerRegistry::ConnectionState& record) const {
        return record.connection.serverName;
    }
    // The default of /General/AutoFind: false when the client started with auto-find off.
    virtual bool autoFindDefault() { return true; }
    // Asks that the whole configuration be deleted when the client exits.
    virtual void setDeleteConfigOnExit() {}
    // True once an orderly exit has begun; the steps of the exit chain act only then.
    virtual bool isShuttingDown() const { return false; }
    // Main thread: a use with the password the user gave ("USE" with a password). An application
    // that carries the device-use policy does what a use does before the bind (client driver,
    // before-bind hooks) and then sends the password, and returns true; false means the caller
    // sends the password message on its own.
    virtual bool useDeviceWithPassword(uint32_t /*address*/, uint16_t /*connectionId*/,
                                       const wxString& /*password*/) {
        return false;
    }
};

}  // namespace kt

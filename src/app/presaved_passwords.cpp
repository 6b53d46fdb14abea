// Stored device passwords: kept after a successful use, sent when a server asks for a device's
// password, removed or cleared on request. A stored password goes only to the server it was saved
// for: the serial of that server is recorded under a key of its own beside the list, so the list
// keeps its format; a pair without a recorded serial (written by hand) is sent as it always was
// and gets the serial of the server it first works for.
#include <wx/log.h>

#include <algorithm>
#include <mutex>

#include "app/local_application.h"
#include "app/presaved_password_list.h"
#include "foundation/app_events.h"

namespace kt {

namespace {

constexpr char kListKey[] = "/General/PresavedPasswords";
constexpr char kServersGroup[] = "/PresavedPasswordServers";

wxString serverKeyOf(const wxString& passwordKey) {
    return wxString(kServersGroup) + "/" + passwordKey;
}

}  // namespace

wxString LocalApplication::storedPasswordFor(const ConnectionState& record, uint32_t address) {
    const wxString name = qualifiedServerName(record);
    if (name.empty()) {
        return wxString();
    }
    wxString list;
    wxString password;
    const wxString key = presavedPasswordKey(name, address);
    if (!configReadString(kListKey, list) || !findPresavedPasswordIn(list, key, password) ||
        password.empty()) {
        return wxString();
    }
    wxString serial;
    if (configReadString(serverKeyOf(key), serial) && serial != record.connection.serverSerial) {
        wxLogWarning(
            "The presaved password for device %u on connection %u was saved for another server "
            "(serial %s, this server's is %s); it is not sent",
            address, unsigned{record.connection.connectionId}, serial,
            record.connection.serverSerial);
        return wxString();
    }
    return password;
}

wxString LocalApplication::findPresavedPassword(uint32_t address, uint16_t connectionId) {
    std::lock_guard<std::mutex> lock(serverMapMutex);
    const ConnectionState* record = servers.find(connectionId);
    return record == nullptr ? wxString() : storedPasswordFor(*record, address);
}

void LocalApplication::storePresavedPassword(const ConnectionState& record, uint32_t address,
                                             const wxString& password) {
    const wxString name = qualifiedServerName(record);
    if (name.empty()) {
        return;
    }
    if (name.Contains(",") || password.Contains(",")) {
        // A "," would shift every later pair of the list onto the wrong device.
        wxLogError("The password for device %u on connection %u is not stored: %s contains a \",\"",
                   address, unsigned{record.connection.connectionId},
                   name.Contains(",") ? "the server name" : "the password");
        return;
    }
    const wxString key = presavedPasswordKey(name, address);
    wxString list;
    configReadString(kListKey, list);
    configWriteString(kListKey, withPresavedPassword(list, key, password));
    configWriteString(serverKeyOf(key), record.connection.serverSerial);
}

void LocalApplication::recordPasswordServer(const ConnectionState& record, uint32_t address) {
    const wxString name = qualifiedServerName(record);
    wxString serial;
    const wxString key = presavedPasswordKey(name, address);
    if (!name.empty() && !configReadString(serverKeyOf(key), serial)) {
        configWriteString(serverKeyOf(key), record.connection.serverSerial);
    }
}

void LocalApplication::handleUpdatePresavedPassword(wxThreadEvent& event) {
    AddressConnIdStringPayload save;
    if (!readPayload(event, save, "AddressConnIdStringPayload")) {
        return;
    }
    const auto pending =
        std::find_if(pendingPasswords.begin(), pendingPasswords.end(), [&save](const auto& entry) {
            return entry.address == save.address && entry.connectionId == save.connectionId;
        });
    if (!save.string.empty()) {
        if (save.string.Contains(",")) {
            wxLogError(
                "The password for device %u on connection %u is not kept: it contains a "
                "\",\"",
                save.address, unsigned{save.connectionId});
            return;
        }
        // Stored once the next use of the device succeeds.
        if (pending != pendingPasswords.end()) {
            pending->string = save.string;
        } else {
            pendingPasswords.push_back(save);
        }
        return;
    }
    if (save.address == 0 && save.connectionId == 0) {
        configWriteString(kListKey, wxString());
        configuration.deleteGroup(kServersGroup);
        pendingPasswords.clear();
        return;
    }
    if (pending != pendingPasswords.end()) {
        pendingPasswords.erase(pending);
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    const ConnectionState* record = servers.find(save.connectionId);
    const wxString name = record == nullptr ? wxString() : qualifiedServerName(*record);
    if (name.empty()) {
        return;
    }
    const wxString key = presavedPasswordKey(name, save.address);
    wxString list;
    bool removed = false;
    configReadString(kListKey, list);
    const wxString rest = withoutPresavedPassword(list, key, removed);
    if (removed) {
        configWriteString(kListKey, rest);
        configuration.deleteEntry(serverKeyOf(key));
        configuration.flush();
    }
}

}  // namespace kt

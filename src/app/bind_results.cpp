// The server's answer to a use request: after-bind hook and the password to keep on success;
// retries, automatic use switched off, messages for the user and stored passwords on failure.
#include <wx/log.h>

#include <algorithm>
#include <mutex>

#include "app/automatic_use.h"
#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/log/file_custom_log.h"
#include "foundation/records/message_box_event.h"
#include "foundation/translation.h"

namespace kt {

namespace {

// Bind results as the server link maps the server's statuses.
constexpr int32_t kBound = 0;
constexpr int32_t kFailedWithError = 1;
constexpr int32_t kRefused = 4;
constexpr int32_t kPasswordNeeded = 6;
constexpr int32_t kPasswordRetry = 7;

// A text of the language table with its placeholders filled as data (never as a format).
wxString translated(const char* key, const wxString& first = wxString(),
                    const wxString& second = wxString()) {
    return fillTwoPlaceholders(translateString(key), first, second);
}

void showError(const wxString& text) {
    postAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, kMessageBoxError));
}

}  // namespace

// A payload that cannot be read is dropped without any message. kBound takes the success path, and
// every other result, including ones the switch below does not name, takes the failure path.
void LocalApplication::handleBindAck(wxThreadEvent& event) {
    BindAckEvent ack;
    if (!readPayload(event, ack, "BindAckEvent")) {
        return;
    }
    if (ack.result == kBound) {
        handleBindAckSucceeded(ack);
    } else {
        handleBindAckFailed(ack);
    }
}

void LocalApplication::handleBindAckSucceeded(const BindAckEvent& ack) {
    // Address 0 takes no part in the per-device bookkeeping: nothing is recorded, no hook runs and
    // no pending password is stored.
    if (ack.address == 0) {
        return;
    }
    // Held for the whole method, so the after-bind hooks run below with the server map locked.
    std::lock_guard<std::mutex> lock(serverMapMutex);
    ConnectionState* record = servers.find(ack.connectionId);
    const DeviceEvent* device =
        record == nullptr ? nullptr : record->findDevice(ack.address, ack.connectionId);
    if (device != nullptr) {
        // Whether this use holds shows when the device is next reported free.
        autoUseBackoff_.bound(deviceKey(ack.address, ack.connectionId));
        runHooks(HookKind::AfterBind, *record, *device);
    }
    // A bind that succeeded after the stored password went out takes the key out of
    // storedPasswordSent_, so a later request may send it again. recordPasswordServer is called
    // only in that case.
    if (record != nullptr && storedPasswordSent_.erase(deviceKey(ack.address, ack.connectionId))) {
        recordPasswordServer(*record, ack.address);
    }
    // A password the user typed is kept as presaved only once the server has accepted it. The
    // first matching entry is removed even when the connection record is gone.
    const auto pending =
        std::find_if(pendingPasswords.begin(), pendingPasswords.end(), [&ack](const auto& entry) {
            return entry.address == ack.address && entry.connectionId == ack.connectionId;
        });
    if (pending != pendingPasswords.end()) {
        if (record != nullptr) {
            storePresavedPassword(*record, ack.address, pending->string);
        }
        pendingPasswords.erase(pending);
    }
}

void LocalApplication::handleBindAckFailed(const BindAckEvent& ack) {
    // Address 0 gets only the generic error box: no retry, no password handling and no change to
    // auto-use settings.
    if (ack.address == 0) {
        showError(translated("ERROR_USING_DEVICE"));
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    ConnectionState* record = servers.find(ack.connectionId);
    const DeviceEvent* device =
        record == nullptr ? nullptr : record->findDevice(ack.address, ack.connectionId);
    const bool needsPassword = ack.result == kPasswordNeeded || ack.result == kPasswordRetry;
    const uint64_t key = deviceKey(ack.address, ack.connectionId);
    // The stored password goes out once per use request: one the server refused is not resent.
    const bool alreadySent = storedPasswordSent_.count(key) != 0;
    // Empty when no password is asked for, when the record is gone or when it was already sent;
    // storedPasswordFor may also return empty, and then the user is asked.
    const wxString stored = needsPassword && record != nullptr && !alreadySent
                                ? storedPasswordFor(*record, ack.address)
                                : wxString();
    AutoUseState autoUse;
    if (device != nullptr) {
        const AutoUseKeys keys(qualifiedServerName(*record), *device);
        autoUse = readAutoUseState(*this, keys);
        if (autoUse.any()) {
            const bool sendingStored = needsPassword && !stored.empty();
            if (!sendingStored) {
                // A stored password going out continues this use; any other result ends it.
                autoUseBackoff_.failed(key);
            }
            // An error result retries instead of reporting. For example, with the retry setting at
            // 0 the base delay is 2 s, and the backoff gives the remaining wait. The early return
            // skips the error box and leaves every auto-use switch on.
            if (ack.result == kFailedWithError) {
                useDeviceAfter(ack.address, ack.connectionId,
                               autoUseBackoff_.remainingWait(key, retryAutoUseDelay(*this)));
                const ConnectionEvent& connection = record->connection;
                wxLogMessage(
                    "Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                    "failed with an error (see server log)",
                    ack.address, connection.serverName, connection.host,
                    static_cast<unsigned>(connection.port));
                return;
            }
            if (!sendingStored) {
                // A refusal keeps the all-devices and server switches and turns off only the three
                // per-device keys; any other failure also writes "0" to all and server.
                if (ack.result != kRefused) {
                    configWriteString(keys.all, "0");
                    configWriteString(keys.server, "0");
                }
                for (const wxString* perDevice : {&keys.devicePort, &keys.device, &keys.port}) {
                    configWriteString(*perDevice, "0");
                }
            }
        }
    }
    switch (ack.result) {
        case kFailedWithError:
            showError(translated("ERROR_USING_DEVICE"));
            break;
        case kRefused:
            // Under server-wide or all-device auto-use a refusal is only logged, not shown in a
            // box.
            if (autoUse.server || autoUse.all) {
                wxLogMessage("%s", translated("UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
                                              record->connection.host, device->product));
            } else {
                showError(translated("NOT_AUTHORIZED"));
            }
            break;
        case kPasswordNeeded:
        case kPasswordRetry:
            if (stored.empty()) {
                // Nothing stored is left to send because this password was already refused, so the
                // user is asked and the log says why.
                if (alreadySent) {
                    wxLogMessage(
                        "The presaved password for device %u on connection %u was refused; it is "
                        "not sent again for this request",
                        ack.address, unsigned{ack.connectionId});
                }
                RequestDevicePasswordPayload request;
                request.address = ack.address;
                request.connectionId = ack.connectionId;
                // The retry result is passed on as a flag, so the prompt can tell a second request
                // from a first.
                request.result7 = ack.result == kPasswordRetry;
                postAppEvent(ID_REQUEST_DEVICE_PASSWORD, request);
            } else {
                // Marked before posting, so that if the server refuses again, the next failure
                // finds alreadySent and asks the user.
                storedPasswordSent_.insert(key);
                postAppEvent(ID_USE_DEVICE_WITH_PASSWORD,
                             AddressConnIdStringPayload(ack.address, ack.connectionId, stored));
                wxLogMessage("Sending presaved password for device %u on connection %u",
                             ack.address, unsigned{ack.connectionId});
            }
            break;
        // Other failure results change only the auto-use state above and show nothing.
        default:
            break;
    }
}

}  // namespace kt

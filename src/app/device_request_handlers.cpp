// Requests about one device that the application passes on to its server, and the exit before a
// service installation.
#include <mutex>

#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/message_box_event.h"
#include "foundation/translation.h"

namespace kt {

// Turns a rename into a nickname request for the server link. It adds the vendor and product ids
// of the device the registry holds, read under serverMapMutex, which stays locked until the post.
void LocalApplication::handleSetDeviceNickname(wxThreadEvent& event) {
    AddressConnIdStringPayload rename;
    if (!readPayload(event, rename, "AddressConnIdStringPayload")) {
        return;
    }
    std::lock_guard<std::mutex> lock(serverMapMutex);
    ConnectionState* record = servers.find(rename.connectionId);
    DeviceEvent* device = record != nullptr ? record->findDeviceByAddress(rename.address) : nullptr;
    if (device == nullptr) {
        return;  // a device the registry does not know: nothing to name
    }
    // When the key is on, the nickname carries the device's serial as well. When it is off (the
    // default), the serial is sent empty.
    const bool bySerial = configGetBool("/General/QualifyNicknameBySerial", false);
    SetDeviceNicknamePayload nickname;
    nickname.address = rename.address;
    nickname.connectionId = rename.connectionId;
    nickname.idVendor = device->idVendor;
    nickname.idProduct = device->idProduct;
    nickname.deviceSerial = bySerial ? device->deviceSerial : wxString();
    nickname.nickname = rename.string;
    postAppEvent(ID_PERFORM_SET_DEVICE_NICKNAME, nickname);
}

// The payload goes on unchanged. A payload that cannot be read is dropped.
void LocalApplication::handleIgnoreDevice(wxThreadEvent& event) {
    IgnoreDevicePayload ignore;
    if (!readPayload(event, ignore, "IgnoreDevicePayload")) {
        return;
    }
    postAppEvent(ID_PERFORM_IGNORE_DEVICE, ignore);
}

// While the client driver has bound devices, only an error box is shown. Otherwise an exit is
// requested that asks nothing about devices in use.
void LocalApplication::handleExitForServiceInstall(wxThreadEvent&) {
    if (clientDriver && clientDriver->countBoundDevices() > 0) {
        postAppEvent(
            ID_DISPLAY_SINGLE_MESSAGE_BOX,
            MessageBoxEvent(translateString("INSTALL_SERVICE_BUSY_USING_MSG"), kMessageBoxError));
        return;
    }
    AppExitRequestPayload request;
    request.askIfDevicesInUse = false;
    postAppEvent(ID_APP_EXIT_REQUEST, request);
}

}  // namespace kt

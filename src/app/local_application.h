// The application's state and behaviour apart from the framework's console application: the
// fields start-up fixes, the configuration accessors, the response output and the handlers of the
// application's own events. Owned objects are created by start-up and deleted by the shutdown
// handler, both on the main thread.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "app/auto_use_backoff.h"
#include "app/bounded_wait.h"
#include "app/client_hooks.h"
#include "app/command_line_options.h"
#include "app/config_store.h"
#include "app/debug_log_collector.h"
#include "app/delayed_posts.h"
#include "app/driver_connections.h"
#include "app/exit_watchdog.h"
#include "control/auto_use_keys.h"
#include "control/controller.h"
#include "control/posix_ipc_server.h"
#include "driver/client_driver.h"
#include "driver/kernel_platform.h"
#include "foundation/app_event_id.h"
#include "foundation/application.h"
#include "foundation/log/custom_log.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/records/device_acks.h"
#include "foundation/server_registry.h"
#include "link/connection_manager.h"
#include "link/driver_slot.h"

namespace kt {

class LocalApplication : public Application {
  public:
    using ConnectionState = ServerRegistry::ConnectionState;

    // The longest an orderly exit may take from its first request to the end of the process. The
    // steps inside it have bounds of their own (servers releasing the devices 2 s, the driver's
    // stop about 3 s, the connections 30 s); this one also ends an exit whose main thread never
    // gets to them (a hook that does not return).
    static constexpr std::chrono::seconds kExitBound{40};
    // How long the exit lets the servers release the devices in use before the driver detaches
    // what is left.
    static constexpr std::chrono::milliseconds kReleasePatience{2000};
    // The exit code of a process the exit bound ended.
    static constexpr int kStalledExitCode = 1;

    explicit LocalApplication(std::chrono::milliseconds exitBound = kExitBound);
    ~LocalApplication() override;

    // Application
    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, long value, bool flush) override;
    bool configReadString(const wxString& key, wxString& out) override;
    bool configReadBytes(const wxString& key, std::string& out) override;
    unsigned long configWriteFailures() override;
    bool configReadStringDefault(const wxString& key, wxString& out,
                                 const wxString& defaultValue) override;
    wxString configGetString(const wxString& key, const wxString& defaultValue) override;
    bool configReadLong(const wxString& key, long& out, long defaultValue) override;
    int configGetInt(const wxString& key, int defaultValue) override;
    long configGetLong(const wxString& key, long defaultValue) override;
    bool configGetBool(const wxString& key, bool defaultValue) override;
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;
    void responseOutputter(const wxString& text) override;
    // The same for a text already in UTF-8 (a command's reply as it came).
    void outputResponse(const char* utf8, size_t size);

    // Reads `key` as text; "1" becomes "0", anything else "1"; writes and returns the new text.
    wxString toggleConfigValue(const wxString& key);

    // Chooses and loads the configuration file; `executablePath` locates "ktcl.ini". False, with
    // the reason told and logged, when the file that takes the writes cannot be used.
    bool initializeAndLoadConfig(const wxString& executablePath);

    // The name that stands for a record's server inside configuration keys and stored-password
    // tokens (see makeQualifiedServerName); already escaped for a key. Hold serverMapMutex.
    wxString qualifiedServerName(const ConnectionState& record) const override;
    void readServers(const std::function<void(const ServerRegistry&)>& reader) override;
    bool autoFindDefault() override { return options_.autoFindDefault; }
    void setDeleteConfigOnExit() override { deleteConfigOnExit = true; }

    bool isShuttingDown() const override { return shuttingDown_; }

    // Creates and starts the client driver unless it exists, and publishes it to the server
    // link. When it cannot start, the user is told and there is still no driver; callers check
    // hasClientDriver() afterwards. Main thread.
    void createClientDriver();
    bool hasClientDriver() const { return clientDriver != nullptr; }

    // Starts the exit's time bound (any thread; a second call does nothing).
    void beginExitBound() { exitWatchdog_.arm(); }

    // The console client has nobody to ask: logs the question with " -> defaulting to YES" at
    // the message level and answers yes. Main thread.
    bool askQuestion(const wxString& question);

    // Handlers, main thread only.
    // The exit chain. A second exit request while the exit runs changes nothing.
    void handleAppExitRequest(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    // Debug Mode (needs exactly one connection), its log collection and the trace commands.
    void handleToggleDebugMode(wxThreadEvent& event);
    void handleCollectDebugLog(wxThreadEvent& event);
    void handleTraceCommand(wxThreadEvent& event);
    void handleTraceMessages(wxThreadEvent& event);
    // The lookup switches: the setting flipped (or cleared) and the lookups started or stopped.
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleAutoFindOff(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    // Requests about one device passed on to its server.
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    // The exit before a service installation, refused while devices are in use.
    void handleExitForServiceInstall(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);
    // The server registry's handlers; both always pass the event on to the other handlers.
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    // ID_SET_DEVICE_COM_PORT: remembers the serial-port name the kernel gave a device of a known
    // connection (the device need not be listed yet); nothing for an unknown connection.
    void handleComPortAdded(wxThreadEvent& event);

    // Using and releasing devices (device_use_handlers.cpp, bind_results.cpp). A request for a
    // device the registry does not know sends nothing.
    void handleUseDevice(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleBindDeferred(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    bool useDeviceWithPassword(uint32_t address, uint16_t connectionId,
                               const wxString& password) override;

    // Stored device passwords (presaved_passwords.cpp).
    void handleUpdatePresavedPassword(wxThreadEvent& event);
    // The stored password of a device, empty when there is none or when it was saved for a server
    // with another serial than the device's server now has. Takes serverMapMutex: never call it
    // with the mutex held.
    wxString findPresavedPassword(uint32_t address, uint16_t connectionId);

    // Automatic use (automatic_use.cpp).
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseDevicePortRequest(wxThreadEvent& event);
    void handleAutoUseDeviceRequest(wxThreadEvent& event);
    void handleAutoUsePortRequest(wxThreadEvent& event);
    void handleAutoUseHubRequest(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);

    // Custom events, configuration entries and port power (port_commands.cpp).
    void handlePortCommand(wxThreadEvent& event);
    void handleSetConfigEntry(wxThreadEvent& event);
    void handlePowerCyclePort(wxThreadEvent& event);

  protected:
    // Binds (or unbinds) the application's handlers on the application object, in their order.
    void bindApplicationHandlers();
    void unbindApplicationHandlers();

    // Start-up failures after the daemon steps leave no pid file behind.
    void cleanUpAfterFailedStart();

    // The message-trace flag ("m" at start, "traceMsgs=on"/"traceMsgs=off" later); the driver's
    // threads read it.
    void setTraceMessages(bool on) { traceMessages_.store(on); }
    bool traceMessages() const { return traceMessages_.load(); }

    // Asks each server to release the devices it shows in use by this client; the number asked.
    size_t askServersToReleaseDevices();
    // The exit bound ran out: says so, removes a daemon's pid file and ends the process. Runs on
    // the watchdog's thread while the main thread is stuck somewhere.
    [[noreturn]] void endStalledExit();
    // The connections the connection manager holds (under its mutex); 0 without a manager.
    size_t connectionCount();
    // Ends a debug-log collection under way (nothing is written) and its worker. Main thread.
    void stopDebugLogCollection();
    // Flips a lookup setting read with `defaultValue`, and starts (was off) or stops (was on)
    // the named lookups.
    void toggleLookups(const wxString& key, bool defaultValue,
                       std::initializer_list<const char*> lookupNames);

    // Called just before a foreground exit ends the process: threads that could still act on a
    // signal stop first, so nothing touches what the process's end destroys.
    virtual void stopSignalWatching() {}

    // The automatic-use decision for a device just reported free, run with serverMapMutex held:
    // true when one of the device's auto-use keys is "1" (the decision then takes the device, at
    // once or after the configured delay).
    virtual bool decideAutomaticUse(const ConnectionState& record, const DeviceEvent& device);
    // A free device that no auto-use key takes: a use the server deferred for it is asked for
    // again (first pending entry removed, ID_USE_DEVICE posted). serverMapMutex held.
    void releasePendingUse(const DeviceEvent& device);

    // What a use does before the bind: the client driver (created on the first use), the device
    // found in the registry and its before-bind hooks. False when nothing may be sent. Takes
    // serverMapMutex.
    bool prepareUse(uint32_t address, uint16_t connectionId);
    // A use not made by automatic use (a USE command, the server's request): the device starts
    // over, and a delayed automatic use of it is dropped.
    void startUseByHand(uint32_t address, uint16_t connectionId);
    void handleBindAckSucceeded(const BindAckEvent& ack);
    void handleBindAckFailed(const BindAckEvent& ack);
    // Runs a device's hooks of one kind. serverMapMutex held.
    void runHooks(HookKind kind, const ConnectionState& record, const DeviceEvent& device);

    // Stored passwords, serverMapMutex held. The password stored for a device of `record` that
    // may go to that record's server; empty when none.
    wxString storedPasswordFor(const ConnectionState& record, uint32_t address);
    // Keeps the password of a successful use under the device's key, with its server's serial.
    void storePresavedPassword(const ConnectionState& record, uint32_t address,
                               const wxString& password);
    // A stored password without a recorded server gets the serial of the server it just worked
    // for.
    void recordPasswordServer(const ConnectionState& record, uint32_t address);

    // Automatic use. A use after `delay` (zero or less: at once), posted as automatic use's
    // (postAutomaticUse); at most one delayed use per device waits at a time (false, and nothing
    // scheduled, while one does), and none is posted once the exit has begun. Delayed actions run
    // on delayedPosts_'s worker and read only shuttingDown_ (no virtual call: the object may be in
    // its destructor, which stops that worker first).
    bool useDeviceAfter(uint32_t address, uint16_t connectionId, std::chrono::milliseconds delay);
    // A use after "/General/AutoUseDelaySec".
    void useWithConfiguredDelay(uint32_t address, uint16_t connectionId);
    // A change of the automatic-use switches: every device starts over, and the delayed uses of
    // devices that waited after failures are dropped; returns those devices. A toggle that then
    // uses a device names it to useFreeDevice; resumeDroppedUses uses the dropped devices left
    // that are free and that a key still covers, with the configured delay. serverMapMutex held.
    std::set<uint64_t> startAutomaticUseOver();
    void useFreeDevice(uint32_t address, uint16_t connectionId, std::set<uint64_t>& dropped);
    void resumeDroppedUses(const std::set<uint64_t>& dropped);
    // Whether one of the device's auto-use keys is on (false for a device the registry does not
    // know). Takes serverMapMutex.
    bool automaticUseApplies(uint32_t address, uint16_t connectionId);
    // ID_AUTO_USE_DEVICE_PORT, _DEVICE and _PORT: the toggle of `own` for the device, at once,
    // when the registry knows it (the command that asked answers whether it was written).
    void toggleAutoUseOf(const QualifiedAddressPayload& device, wxString AutoUseKeys::*own);
    // The three per-device toggles: toggles `own` and writes "0" to the two others.
    void toggleDeviceAutoUse(const ToggleAutoUsePayload& payload, wxString AutoUseKeys::*own);
    // ID_TOGGLE_AUTO_USE_HUB: toggles a server's key and uses its free devices when it is on.
    void toggleAutoUseHub(const ToggleAutoUsePayload& payload);
    // ID_SET_CLIENT_EVENT_HOOK's "<name>=<command>" (or "=REMOVE"), stored and saved at once.
    void setConfigEntry(const wxString& definition);
    wxString qualifiedServerName(const ToggleAutoUsePayload& payload) const;

    CommandLineOptions options_;
    // A text meant for the "-r" file went to the console instead (a command invocation then
    // exits with 2).
    bool replyFileRefused_ = false;
    bool qualifyByName = true;
    bool qualifyByInterface = false;
    bool debugMode = false;
    wxString debugMarker;  // of the Debug Mode period switched on last
    // Made with the first collection; its worker only posts (it reads nothing of this object).
    std::unique_ptr<DebugLogCollector> debugLogCollector_;
    bool deleteConfigOnExit = false;
    wxString pidFile_;               // set once a daemon wrote (or tried to write) its pid file
    CustomLog* activeLog = nullptr;  // the framework owns it once active
    DriverSlot clientDriverSlot;     // the client driver once created (on first use of a device)
    std::unique_ptr<ConnectionManager> connectionManager;
    ManagerConnectionSink driverConnections{connectionManager};
    std::unique_ptr<ClientDriver> clientDriver;  // published in clientDriverSlot once started
    const KernelPlatform* driverPlatform_ = &KernelPlatform::system();  // tests give stand-ins
    std::unique_ptr<PosixIPCServer> ipcServer;
    std::unique_ptr<Controller> controller;  // shows the user the message boxes
    ConfigStore configuration;
    // Main thread only, no lock of their own; they lose a connection's entries when its record
    // ends.
    std::vector<AddressConnIdStringPayload> pendingPasswords;
    std::vector<QualifiedAddressPayload> pendingUseDevices;  // uses the server deferred
    std::vector<QualifiedAddressPayload> kickedOffDevices;   // taken away by another client
    ServerRegistry servers;                                  // guarded by serverMapMutex
    std::mutex serverMapMutex;
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> traceMessages_{false};
    BoundedWait deviceRelease_;  // the exit's wait for the servers to release the devices
    ExitWatchdog exitWatchdog_;
    // Devices (deviceKey) whose stored password went out for the current use request: a refused
    // stored password is not sent again until the next request. Main thread only.
    std::set<uint64_t> storedPasswordSent_;
    // How each device's recent uses ended, and how long automatic use waits after failures. Main
    // thread only; it loses a connection's devices when its record ends.
    AutoUseBackoff autoUseBackoff_;
    // Last member: its worker ends first, before anything its actions use goes.
    DelayedPosts delayedPosts_;
};

}  // namespace kt

/*
 * Starts and stops the POSIX control channels of PosixIPCServer. start takes the client lock
 * first, then makes the request and response FIFOs, opens the request FIFO for reading, sets up
 * the local socket and finally launches the pipe and acceptor threads. Whenever a step fails,
 * start removes what the earlier steps made. stop reverses the same work and also cleans up after
 * a half-done start, so it copes with members that were never set. failStart and takeClientLock
 * put the reason a user sees into startFailure_.
 */
#include "control/posix_ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <system_error>

#include "control/owner_only_paths.h"

namespace kt {

PosixIPCServer::PosixIPCServer(Application* app, bool runningAsService,
                               CommandInterpreter interpreter, IPCPaths paths,
                               IPCServerLimits limits)
    : IPCServer(app, runningAsService, std::move(interpreter)),
      paths_(std::move(paths)),
      limits_(limits) {}

PosixIPCServer::~PosixIPCServer() {
    stop();
}

bool PosixIPCServer::start() {
    // First of all: nothing of another running client's channels may be touched.
    if (!takeClientLock()) {
        return false;
    }
    const std::string& request = paths_.requestPipe;
    const std::string& response = paths_.responsePipe;
    // The response FIFO is made only after the request FIFO exists, so when it fails only the
    // request path needs unlinking.
    if (const int error = makeOwnerOnlyFifo(request); error != 0) {
        wxLogError("IPC Server (mknod server pipe %s) failed, error %lu (%s)", request.c_str(),
                   static_cast<unsigned long>(error), errorText(error).c_str());
        return failStart("cannot be made", request, error);
    }
    if (const int error = makeOwnerOnlyFifo(response); error != 0) {
        wxLogError("IPC Server (mknod server response pipe %s) failed, error %lu (%s)",
                   response.c_str(), static_cast<unsigned long>(error), errorText(error).c_str());
        ::unlink(request.c_str());
        return failStart("cannot be made", response, error);
    }
    // Opened here rather than on the pipe thread: a command sent right after start must find a
    // reader.
    requestFd_.reset(openOwnedFifo(request, O_RDONLY | O_NONBLOCK));
    // A failure here leaves both FIFOs on disk, so both are unlinked before the failure is
    // reported.
    if (!requestFd_.valid()) {
        const int error = errno;
        wxLogError("IPC Server failed to open server pipe, error %lu (%s)",
                   static_cast<unsigned long>(error), errorText(error).c_str());
        ::unlink(request.c_str());
        ::unlink(response.c_str());
        return failStart("cannot be opened", request, error);
    }
    if (const int error = setUpLocalSocket(); error != 0) {
        // No thread runs yet, so stop takes its no-thread branch: it closes requestFd_, unlinks
        // both FIFOs and releases the lock. setUpLocalSocket has already removed its own files.
        stop();
        return failStart("cannot be made", paths_.socketPath(), error);
    }
    try {
        // Both lambdas capture this, so the threads must be joined by stop, which the destructor
        // calls, before the object dies. If only the second launch fails, stop still joins the
        // pipe thread that already runs.
        pipeThread = std::make_unique<std::thread>([this] { connectionThreadRoutine(); });
        socketThread = std::make_unique<std::thread>([this] { afLocalConnectionThreadRoutine(); });
    } catch (const std::system_error& failure) {
        wxLogError("IPC Server could not start its threads, %s", failure.what());
        stop();
        startFailure_ = std::string("its control threads cannot be started, ") + failure.what();
        return false;
    }
    return true;
}

bool PosixIPCServer::failStart(const std::string& what, const std::string& path, int error) {
    startFailure_ = "its control channel " + path + " " + what + ", error " +
                    std::to_string(error) + " (" + errorText(error) + ")";
    // EBUSY gets a suffix that names the likely cause, so the user learns more than the bare error
    // text.
    if (error == EBUSY) {
        // Renaming or making what stands there failed because a file system is mounted on it.
        startFailure_ += ": a file system is mounted there and this user cannot detach it";
    }
    return false;
}

void PosixIPCServer::adoptClientLock(ClientLock lock) {
    clientLock_ = std::move(lock);
}

bool PosixIPCServer::takeClientLock() {
    const std::string path = paths_.lockFile();
    switch (clientLock_.take(path)) {
        case ClientLock::Outcome::Held:
            return true;
        case ClientLock::Outcome::HeldByAnother:
            anotherClientRuns_ = true;
            startFailure_ = "another client is running (it holds the lock on " + path + ")";
            wxLogError("IPC Server not started: %s", startFailure_.c_str());
            return false;
        case ClientLock::Outcome::Failed:
            break;
    }
    // A lock file that cannot be set up does not stop start: the channels still work, only without
    // keeping concurrent commands apart. That is why this is logged at info level and the result
    // is true.
    const int error = clientLock_.error();
    wxLogInfo(
        "IPC Server could not set up the lock file %s, error %lu (%s); concurrent "
        "commands are not kept apart",
        path.c_str(), static_cast<unsigned long>(error), errorText(error).c_str());
    return true;
}

void PosixIPCServer::stop() {
    // The base stop runs first, so each thread finds the stop request set when wake_ or the
    // shutdown below makes it return.
    IPCServer::stop();
    wake_.signal();
    if (socketListenFd.valid()) {
        // Wakes the blocking accept; closing alone would not.
        ::shutdown(socketListenFd.get(), SHUT_RDWR);
    }
    // The acceptor is joined before the handlers are stopped, so it can start no new handler while
    // stopSocketHandlers empties the list.
    if (socketThread) {
        socketThread->join();
        socketThread.reset();
    }
    stopSocketHandlers();
    if (pipeThread) {
        pipeThread->join();
        pipeThread.reset();
    } else if (requestFd_.valid()) {
        requestFd_.reset();
        ::unlink(paths_.requestPipe.c_str());
        ::unlink(paths_.responsePipe.c_str());
    }
    // The listening socket is closed only after its thread is joined, so accept never runs on a
    // closed descriptor. Each step here resets what it ends, so a second call finds nothing left
    // to do.
    socketListenFd.reset();
    removeSocketFiles();
    clientLock_.release();
}

}  // namespace kt

// The IPC channels: a FIFO pair and a local stream socket, each carrying one command line and one
// reply per exchange, both turned into replies by IPCServer::processRequest.
//
//   FIFO pair: the request is one line (up to and including the first "\n", or up to the
//   writer's close; at most 65,534 bytes), run as soon as it has been read; what its writer sends
//   after the line is lost. The reply is its UTF-8 text and one byte 0x01, after which the server
//   closes the response FIFO.
//   Socket: the request is the bytes before the first 0x04; the reply is the text alone, then
//   the connection is closed.
//
// Access: the FIFOs and the socket are owner-only (0600, the socket's directory 0700) whatever
// the umask, and socket peers must be this user or root (SO_PEERCRED). Anything already standing
// at the paths that is not what the server makes is replaced (see owner_only_paths.h).
//
// One reply per request, to the requester only: the request FIFO has no reader from the moment a
// request has been read until its reply is written (or given up, when no reader came within the
// requester's own wait), so no other invocation can slip in and receive it; invocations take
// turns through the lock of ipc_client.h.
//
// Threads: start and stop on the main thread; one pipe thread, one acceptor thread, and one
// thread per socket connection, all ended and joined by stop. Stop releases every request still
// waiting for the main thread; a reply that exists when it comes ("EXIT"'s, say) still goes to its
// requester within the bounds of any reply (replyWaitMs for the requester to open the response
// FIFO, stallMs for a reader that takes nothing), so stop returns within those.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/client_lock.h"
#include "control/ipc_io.h"
#include "control/ipc_paths.h"
#include "control/ipc_server.h"
#include "foundation/unique_fd.h"

namespace kt {

struct IPCServerLimits {
    // A reply waits this long after its request was read for the requester to open the
    // response FIFO (the requester's own wait is as long); later it is dropped.
    int replyWaitMs = 4000;
    // A reader or socket peer that takes no reply data for this long is given up.
    int stallMs = 4000;
    // A socket peer, or a pipe writer that has begun a request, that sends nothing for this long
    // is dropped without an answer.
    int requestIdleMs = 5000;
    // The longest request line on the FIFO (longer ones are dropped unanswered, never cut).
    size_t pipeRequestLimit = 65534;
    // The longest socket request (longer ones are dropped unanswered).
    size_t socketRequestLimit = 1024 * 1024;
};

class PosixIPCServer : public IPCServer {
  public:
    PosixIPCServer(Application* app, bool runningAsService, CommandInterpreter interpreter,
                   IPCPaths paths = IPCPaths::fromPlatformValues(), IPCServerLimits limits = {});
    // Stops first if the owner has not.
    ~PosixIPCServer() override;

    // Takes the client lock (client_lock.h), then makes both FIFOs and the local socket and starts
    // the threads. False (with the error logged and startFailure() saying why) when another
    // process holds the lock (anotherClientRuns() then), when a FIFO or the socket cannot be made
    // or opened, or a thread cannot start; what was made is removed again. A lock file that
    // cannot be set up is logged and leaves the channels working. Call once.
    bool start() override;
    // A lock start-up took before anything else (a daemon takes it before its fork); start keeps
    // it instead of taking its own. Call before start.
    void adoptClientLock(ClientLock lock);
    bool anotherClientRuns() const { return anotherClientRuns_; }
    // Ends every thread and removes the channels' files. Returns within a bound whatever the
    // peers do. Idempotent.
    void stop() override;

    const IPCPaths& paths() const { return paths_; }
    bool socketAvailable() const { return socketListenFd.valid(); }
    // After a start that failed: which control channel could not be made and why, for the user
    // ("its control channel /tmp/ktclient cannot be made, error 30 (Read-only file system)").
    const std::string& startFailure() const { return startFailure_; }

  protected:
    void connectionThreadRoutine() override;

  private:
    struct SocketHandler {
        UniqueFd fd;  // closed only once the thread is joined, so stop can always shut it down
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    enum class PipeRead { Line, Empty, Failed, TooLong, Idle, Woken };

    // Pipe channel.
    PipeRead readPipeRequest(int fd, std::string& line, int& error);
    void dropWhatFollows(int fd);
    void discardRest(int fd);
    void logPipeReadFailure(PipeRead result, int error);
    UniqueFd openResponsePipe(std::chrono::steady_clock::time_point requestReadAt);
    void writeReply(int fd, const std::string& reply);
    // False when another process holds the lock.
    bool takeClientLock();
    // Sleeps about `ms`; false when stop woke it.
    bool pauseUnlessStopped(int ms);

    // Socket channel.
    // 0, or the error number of the step that failed (logged).
    int setUpLocalSocket();
    void afLocalConnectionThreadRoutine();
    void startSocketHandler(UniqueFd fd);
    void afSocketHandlerThreadRoutine(SocketHandler* handler);
    void reapFinishedHandlers();
    void stopSocketHandlers();
    void removeSocketFiles();

    // Records why start failed; returns false.
    bool failStart(const std::string& what, const std::string& path, int error);

    const IPCPaths paths_;
    const IPCServerLimits limits_;
    std::string startFailure_;
    WakeEvent wake_;
    UniqueFd requestFd_;     // the first request FIFO reader, handed to the pipe thread
    ClientLock clientLock_;  // tells invocations and other starts that this client is alive
    bool anotherClientRuns_ = false;
    bool socketDirectoryMade_ = false;

    std::unique_ptr<std::thread> socketThread;
    UniqueFd socketListenFd;

    std::mutex handlersMutex_;
    std::list<std::unique_ptr<SocketHandler>> handlers_;
    bool handlersClosed_ = false;
};

}  // namespace kt

// What the connection manager needs of a service that finds servers: the lookup services (built
// elsewhere, on top of the link) implement it, and the manager owns them through it. The manager
// stops each one and releases its event bindings before deleting it.
//
// Threads: main thread only.
#pragma once

namespace kt {

class LookupServiceControl {
  public:
    virtual ~LookupServiceControl() = default;
    // Stops the service's worker, if one runs; waits for it to end.
    virtual void stop() = 0;
    // Unbinds every handler the service bound on the application object.
    virtual void unbindEvents() = 0;
};

}  // namespace kt

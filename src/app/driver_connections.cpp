/*
 * Passes the client driver's connection calls to the connection manager held in the application's
 * slot. Each call gives false while that slot is empty, otherwise the manager's own result. The
 * version and kind are written inside withConnection's callback.
 */
#include "app/driver_connections.h"

namespace kt {

bool ManagerConnectionSink::sendToConnection(uint16_t connectionId, Message& message) {
    return manager_ && manager_->sendToConnection(connectionId, message);
}

bool ManagerConnectionSink::readServerVersion(uint16_t connectionId, ServerVersion& version) {
    return manager_ && manager_->withConnection(connectionId, [&version](Connection& connection) {
        // Only the three version numbers are kept from the fields.
        const ServerFields fields = connection.fields();
        version.major = fields.serverMajor;
        version.minor = fields.serverMinor;
        version.revision = fields.serverRevision;
    });
}

bool ManagerConnectionSink::readServerKind(uint16_t connectionId, QueueBudget::Kind& kind) {
    return manager_ && manager_->withConnection(connectionId, [&kind](Connection& connection) {
        kind = connection.serverKind();
    });
}

}  // namespace kt

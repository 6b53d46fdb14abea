// Stand-in for the server link's transport until src/link/transport.h exists: only its virtual
// destructor matters to the records, which own a transport through std::shared_ptr<Transport>.
// Remove this definition once the real class is in place.
#pragma once

namespace kt {

class Transport {
  public:
    virtual ~Transport() = default;
};

}  // namespace kt

#pragma once
// What the rest of the program sees of the upload path: the uploader's handle (credentials,
// wake-up) and the connectivity monitor's handle (status, API origin, wake-up). The engine wakes
// the uploader after a capture; auth_set hands over credentials and the origin; network_status
// reads the monitor. The inert handles stand in where the queue could not be opened.
#include <optional>
#include <string>

#include "bridge/events.hpp"
#include "bridge/records.hpp"

namespace quorvel::queue {

class UploadTrigger {
 public:
  virtual ~UploadTrigger() = default;
  // Ends the uploader's wait: there is something new to send, or the network is back.
  virtual void wake() = 0;
};

class UploaderHandle : public UploadTrigger {
 public:
  // New credentials (clears a refused-token mark and the record of token requests sent), or
  // none after a sign-out; then wakes the uploader.
  virtual void set_authentication(std::optional<CoreAuth> auth) = 0;
};

class ConnectivityHandle {
 public:
  virtual ~ConnectivityHandle() = default;
  virtual NetworkStatus status() const = 0;
  // The API base whose origin the health checks go to; a different one is checked at once.
  virtual void set_origin(std::string api_base_url) = 0;
  // Checks again now (a network change, an upload that failed on the network).
  virtual void wake() = 0;
};

// No queue, so no uploader: takes what it is given and does nothing with it.
class InertUploader final : public UploaderHandle {
 public:
  void wake() override {}
  void set_authentication(std::optional<CoreAuth>) override {}
};

class InertConnectivity final : public ConnectivityHandle {
 public:
  NetworkStatus status() const override { return {}; }
  void set_origin(std::string) override {}
  void wake() override {}
};

}  // namespace quorvel::queue

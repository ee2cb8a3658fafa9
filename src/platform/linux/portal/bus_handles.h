// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

#include "platform/unique_fd.h"

namespace dovrin::platform::portal {

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// An sd_bus_error that frees what the library put in it.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  bool is(const char* name) const { return sd_bus_error_has_name(&e_, name) > 0; }
  const char* name() const { return e_.name ? e_.name : ""; }
  const char* message() const { return e_.message ? e_.message : (e_.name ? e_.name : "unknown error"); }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

}  // namespace dovrin::platform::portal

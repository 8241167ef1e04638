#pragma once

// Timers of the seam in ServerTimer.h on an Asio io_context: the main thread of the headless
// server runs that io_context, and the timers fire on it.

#include <boost/asio/io_context.hpp>

#include "ServerTimer.h"

namespace ovix {

class TAsioTimerFactory : public ITimerFactory {
 public:
  // The io_context must outlive every timer made by this factory.
  explicit TAsioTimerFactory(boost::asio::io_context& AContext) : FContext(AContext) {}
  std::unique_ptr<TTimer> CreateTimer() override;

 private:
  boost::asio::io_context& FContext;
};

}  // namespace ovix

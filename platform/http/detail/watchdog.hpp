#pragma once

// The time limits of one connection. Private to platform/http
// (connection.cpp).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace platform::http::detail {

// Ends a connection's pending socket operations once a time limit has
// passed. Arming it again moves the limit; the timer itself is only
// rescheduled when the new limit comes sooner, so re-arming on every request
// costs a clock read.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Watchdog(boost::asio::ip::tcp::socket& sock)
      : timer_(sock.get_executor()), state_(std::make_shared<State>()) {
    state_->sock = &sock;
    state_->timer = &timer_;
  }
  ~Watchdog() {
    // The timer's handler may still be queued; it must not touch us.
    state_->sock = nullptr;
    state_->timer = nullptr;
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(std::chrono::milliseconds limit) {
    State& st = *state_;
    st.expired = false;
    st.deadline = Clock::now() + limit;
    if (!st.waiting || st.deadline < st.wake) Wait(state_, st.deadline);
  }
  void Disarm() { state_->deadline = Clock::time_point::max(); }
  // Whether the last limit passed (and the socket's operations were ended).
  bool expired() const { return state_->expired; }

 private:
  struct State {
    boost::asio::ip::tcp::socket* sock = nullptr;
    boost::asio::steady_timer* timer = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point wake;
    bool waiting = false;
    bool expired = false;
    unsigned generation = 0;
  };

  static void Wait(const std::shared_ptr<State>& state, Clock::time_point at) {
    State& st = *state;
    st.waiting = true;
    st.wake = at;
    unsigned generation = ++st.generation;
    st.timer->expires_at(at);
    st.timer->async_wait([state, generation](boost::system::error_code ec) {
      State& st = *state;
      if (ec || st.sock == nullptr || generation != st.generation) return;
      st.waiting = false;
      if (st.deadline == Clock::time_point::max()) return;
      if (Clock::now() < st.deadline) {
        Wait(state, st.deadline);
        return;
      }
      st.expired = true;
      st.deadline = Clock::time_point::max();
      boost::system::error_code ignored;
      st.sock->cancel(ignored);
    });
  }

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::http::detail

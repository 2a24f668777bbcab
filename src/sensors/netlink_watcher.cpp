#include "sensors/netlink_watcher.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "diag/logger.hpp"

namespace quorvel::sensors {
namespace {

// The watcher feeds the connectivity monitor; its warnings are the monitor's.
constexpr diag::Logger kLog{"quorvel_desktop_lib::queue::network"};
constexpr char kThreadName[] = "quorvel-netwatch";  // within the 15-byte limit

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Whether a datagram holds at least one link or address message.
bool has_change(const char* buf, std::size_t len) {
  for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(nh, len);
       nh = NLMSG_NEXT(nh, len)) {
    switch (nh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return true;
      default:
        break;
    }
  }
  return false;
}

void watch(int sock, int stop_fd, NetworkWatcher::OnChange on_change,
           std::shared_ptr<std::atomic<bool>> running) {
  pthread_setname_np(pthread_self(), kThreadName);
  util::UniqueFd owned(sock);
  alignas(nlmsghdr) char buf[16384];
  pollfd fds[2] = {{sock, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  std::string error;
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text("poll", errno);
      break;
    }
    if (fds[1].revents) {
      running->store(false);
      return;  // asked to stop: no warning
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(fds[0].revents & POLLIN)) {
      error = "the netlink socket closed";
      break;
    }
    ssize_t got = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOBUFS) {
        // the kernel dropped messages: something changed that we did not see
        on_change();
        continue;
      }
      error = errno_text("recv", errno);
      break;
    }
    if (got == 0) {
      error = "the netlink socket closed";
      break;
    }
    if (has_change(buf, static_cast<std::size_t>(got))) on_change();
  }
  running->store(false);
  kLog.warn("OS network-change events stopped; polling only", {{"error", error}});
}

}  // namespace

std::expected<std::unique_ptr<NetworkWatcher>, std::string> NetworkWatcher::start(
    OnChange on_change) {
  util::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return std::unexpected(errno_text("socket", errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errno_text("bind", errno));
  std::unique_ptr<NetworkWatcher> w(new NetworkWatcher());
  w->stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->stop_fd_) return std::unexpected(errno_text("eventfd", errno));
  try {
    w->thread_ =
        std::thread(watch, sock.get(), w->stop_fd_.get(), std::move(on_change), w->running_);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread: ") + e.what());
  }
  sock.release();  // the thread owns it now
  return w;
}

std::unique_ptr<NetworkWatcher> NetworkWatcher::start_or_warn(OnChange on_change) {
  auto w = start(std::move(on_change));
  if (!w) {
    kLog.warn("no OS network-change events; polling only", {{"error", w.error()}});
    return nullptr;
  }
  return std::move(*w);
}

NetworkWatcher::~NetworkWatcher() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

}  // namespace quorvel::sensors

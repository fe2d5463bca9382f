// Test support: file permissions that bind the calling thread even when the tests run as the
// superuser, as they do on build machines. The thread gives up, while the object lives, the two
// capabilities that let it pass over permissions (reading and searching any folder, writing any
// file); the threads it starts meanwhile inherit that. Other threads of the process keep theirs.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bound_by_permissions {

class BoundByPermissions {
 public:
  BoundByPermissions() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct bound[2] = {saved_[0], saved_[1]};
    bound[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, bound) == 0;
  }
  ~BoundByPermissions() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  BoundByPermissions(const BoundByPermissions&) = delete;
  BoundByPermissions& operator=(const BoundByPermissions&) = delete;

  // Whether the permissions bind now: the thread could give the capabilities up, or never had them.
  bool Binding() const { return dropped_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

}  // namespace bound_by_permissions

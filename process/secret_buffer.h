#pragma once
// A value that holds a secret for exactly as long as it lives: registered
// with the secrets (so that an ending signal or the exit clears it) when it
// is made, and cleared and forgotten when it goes. It is neither copied nor
// moved, so that no copy of the secret escapes the registry.

#include <cstring>

#include "process/register_traces.h"
#include "process/secrets.h"

template <typename T>
class SecretBuffer {
  public:
    SecretBuffer() {
        register_secret(&value_, sizeof value_);
    }
    ~SecretBuffer() {
        forget_secret(&value_);
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    T& get() {
        return value_;
    }
    const T& get() const {
        return value_;
    }
    // Clears it now, and the registers' traces of it; it stays registered.
    void clear() {
        explicit_bzero(&value_, sizeof value_);
        clear_register_traces();
    }

  private:
    T value_{};
};

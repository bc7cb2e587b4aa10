#pragma once
// passkey_enabled<T>: an empty base that gives T a key type only T can make.
// T's constructor is public (so that usl::MakeUnique can reach it) but takes
// a `passkey`, which leaves T's own factory function as the one way in.

namespace shunt::protocol {

template <class T>
class passkey_enabled {
 protected:
  class passkey {
    friend T;
    passkey() = default;
  };
};

}  // namespace shunt::protocol

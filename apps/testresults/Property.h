#pragma once

namespace Utilities {

// One value of type T behind a virtual get and set, so that a derived class can check,
// convert or record values without changing the code that uses the property. The value is
// value-initialised (an empty string, false, zero). Copies are independent; there are no move
// operations, so moving a property copies its value. No lock: a shared property is guarded by
// its user.
template <typename T>
class Property {
 public:
  Property() = default;
  Property(const Property&) = default;
  Property& operator=(const Property&) = default;
  virtual ~Property() {}

  virtual T get() const { return value_; }
  virtual void set(const T& t) { value_ = t; }

 private:
  T value_{};
};

}  // namespace Utilities

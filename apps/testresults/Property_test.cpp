/*
 * Checks what users of Property rely on: an empty start, values and copies that do not affect each
 * other, and overrides that are reached through a base reference or pointer.
 */
#include "apps/testresults/Property.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>

namespace {

using Utilities::Property;

TEST(Property, StartsEmptyAndFalse) {
  EXPECT_EQ(Property<std::string>().get(), "");
  EXPECT_FALSE(Property<bool>().get());
}

TEST(Property, SetAndGetWorkOnCopies) {
  Property<std::string> p;
  std::string x = "value";
  p.set(x);
  x += " changed";
  std::string got = p.get();
  got += " too";
  EXPECT_EQ(p.get(), "value");

  Property<std::string> copy(p);
  copy.set("copy");
  EXPECT_EQ(p.get(), "value");
  p.set("source");
  EXPECT_EQ(copy.get(), "copy");
}

// Without move operations a "moved" property is copied: the source keeps its value.
TEST(Property, MovingCopiesTheValue) {
  Property<std::string> p;
  p.set("kept");
  Property<std::string> q(std::move(p));
  EXPECT_EQ(q.get(), "kept");
  EXPECT_EQ(p.get(), "kept");
}

// Keeps values upper case and counts its destructions.
class Shouting : public Property<std::string> {
 public:
  // The counter belongs to the test and outlives the object, so it can still be read after the
  // destruction.
  explicit Shouting(int& destroyed) : destroyed_(destroyed) {}
  ~Shouting() override { ++destroyed_; }
  // The mark is added on reading only: "hey" is held as "HEY" and read as "HEY!".
  std::string get() const override { return Property<std::string>::get() + "!"; }
  void set(const std::string& t) override {
    std::string upper = t;
    // std::toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Property<std::string>::set(upper);
  }

 private:
  int& destroyed_;
};

void store(Property<std::string>& p, const std::string& value) {
  p.set(value);
}

TEST(Property, DerivedOverridesAreReachedThroughTheBase) {
  int destroyed = 0;
  std::unique_ptr<Property<std::string>> owner = std::make_unique<Shouting>(destroyed);
  Property<std::string>& base = *owner;
  store(base, "hey");
  EXPECT_EQ(base.get(), "HEY!");
  EXPECT_EQ(owner->get(), "HEY!");
  // Deletes through the base pointer; ~Shouting runs because the base destructor is virtual.
  owner.reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace

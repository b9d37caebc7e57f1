/*
 * Prints one line for each construction and destruction, so nested lifetimes can be read from the
 * output. A D line follows its B part's lines on construction and precedes them on destruction.
 */
#include "apps/construction/Traced.h"

#include <iostream>
#include <utility>

C::C() {
  std::cout << "\n  C void constructed";
}
C::C(const C&) {
  std::cout << "\n  C copy constructed";
}
C::C(C&&) {
  std::cout << "\n  C moved constructed";
}
C::~C() {
  std::cout << "\n  C destroyed";
}

B::B() : pC(std::make_unique<C>()) {
  std::cout << "\n  B void constructed";
}

B::B(const B& b) : pC(b.pC ? std::make_unique<C>(*b.pC) : nullptr) {
  std::cout << "\n  B copy constructed";
}

B::B(B&& b) : pC(b.pC ? std::make_unique<C>(std::move(*b.pC)) : nullptr) {
  // The source owns no C afterwards; destroying its old one here leaks nothing.
  b.pC.reset();
  std::cout << "\n  B moved constructed";
}

B::~B() {
  pC.reset();  // the C's line comes before B's own
  std::cout << "\n  B destroyed";
}

U::U() {
  std::cout << "\n  U void constructed";
}
U::~U() {
  std::cout << "\n  U destroyed";
}
void U::say() const {
  std::cout << "\n  U here";
}

D::D() : B() {
  std::cout << "\n  D void constructed";
}
// Without B(d) the base would be default-constructed with a fresh C, and the trace would read void
// instead of copy.
D::D(const D& d) : B(d) {
  std::cout << "\n  D copy constructed";
}
// A named rvalue reference is an lvalue, so without std::move the copy constructor of B would be
// chosen.
D::D(D&& d) : B(std::move(d)) {
  std::cout << "\n  D moved constructed";
}
D::~D() {
  std::cout << "\n  D destroyed";
}
void D::use(U& u) const {
  u.say();
}

ExitNewline::~ExitNewline() {
  std::cout << "\n";
}

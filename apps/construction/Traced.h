#pragma once

#include <memory>

// Classes whose constructors and destructors each write one line to std::cout (unflushed), so
// that a run shows the order of object lifetimes. None has virtual functions, and none is
// assigned: assignment is not part of the trace.

class C {
 public:
  C();
  C(const C&);
  C(C&&);
  ~C();
  C& operator=(const C&) = delete;
  C& operator=(C&&) = delete;
};

// Owns one C on the free store. Only a moved-from B owns none; copying or moving such a B gives
// another B without a C.
class B {
 public:
  B();
  B(const B& b);
  // The new C is move-constructed from the source's, which is then destroyed.
  B(B&& b);
  ~B();
  B& operator=(const B&) = delete;
  B& operator=(B&&) = delete;

 private:
  std::unique_ptr<C> pC;
};

class U {
 public:
  U();
  ~U();
  void say() const;
};

// A B that uses a U without keeping it.
class D : public B {
 public:
  D();
  D(const D& d);
  D(D&& d);
  ~D();
  D& operator=(const D&) = delete;
  D& operator=(D&&) = delete;

  void use(U& u) const;
};

// Writes the line break that ends a program's output when destroyed; declare it first.
class ExitNewline {
 public:
  ~ExitNewline();
};

#pragma once
// The element access of a container that keeps its elements in one array, as a vector offers it,
// from the container's own `begin()` and `size()`: a container of its own layout derives from
// `ContiguousAccess<Container, Element>` and defines only those two (const and not).
#include <cstddef>

namespace velt {

template <class Container, class T>
class ContiguousAccess {
  public:
    bool empty() const { return self().size() == 0; }
    T* end() { return self().begin() + self().size(); }
    const T* end() const { return self().begin() + self().size(); }
    T& operator[](size_t i) { return self().begin()[i]; }
    const T& operator[](size_t i) const { return self().begin()[i]; }
    T& front() { return *self().begin(); }
    const T& front() const { return *self().begin(); }
    T& back() { return end()[-1]; }
    const T& back() const { return end()[-1]; }

  private:
    Container& self() { return static_cast<Container&>(*this); }
    const Container& self() const { return static_cast<const Container&>(*this); }
};

}  // namespace velt

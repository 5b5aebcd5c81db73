// A shared library that no address space can map: its zero-filled area is
// larger than any, so the loader fails as it does where memory ran out.
namespace {
__attribute__((used)) char area[1UL << 60];
}
extern "C" int orvik_unmappable(unsigned long i) { return area[i]; }

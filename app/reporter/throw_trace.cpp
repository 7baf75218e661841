// The throw recorder. The program's own __cxa_throw stands in front of the C++ runtime's: the
// dynamic linker binds every throw of the program and of its libraries to the executable's
// definition, which records the stack and then calls the runtime's (found with RTLD_NEXT).
//
// Records live in a fixed ring of slots, each guarded by a sequence count (odd while written),
// so a throw neither locks nor allocates, and a reader in another thread (an exception handed
// across threads by exception_ptr keeps its object) sees a whole record or none.
#include "app/reporter/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <typeinfo>
#include <vector>

namespace qxapp {

namespace {

// Enough that the throw being reported is still held while worker threads throw and catch lock
// conflicts between its throw and its report.
constexpr std::size_t kSlots = 128;

struct Slot {
  std::atomic<std::uint64_t> seq{0};    // odd while a throw writes the slot
  std::atomic<std::uint64_t> stamp{0};  // order of the throws: the newest record of an object wins
  std::atomic<void*> object{nullptr};
  std::atomic<int> count{0};
  std::array<std::atomic<void*>, ThrowTrace::kMaxFrames> frames{};
};

std::array<Slot, kSlots> gSlots;
std::atomic<std::uint64_t> gThrows{0};

// The return addresses of the stack, walked by the same unwinder that the throw then runs.
// `thrower` is the return address into the function that threw: the frames before it are the
// recorder's own.
struct Walk {
  void** frames;
  int count;
  int max;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  const _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (walk->count == walk->max || ip == 0) return _URC_END_OF_STACK;  // 0: past the outermost
  walk->frames[walk->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

void record(void* object, void* thrower) {
  void* frames[ThrowTrace::kMaxFrames + 2];
  Walk walk{frames, 0, ThrowTrace::kMaxFrames + 2};
  _Unwind_Backtrace(collectFrame, &walk);
  const int n = walk.count;
  int first = 0;  // when the thrower is not among the first frames, keep them all
  for (int i = 0; i < std::min(n, 4); ++i) {
    if (frames[i] == thrower) {
      first = i;
      break;
    }
  }

  const std::uint64_t stamp = gThrows.fetch_add(1, std::memory_order_relaxed) + 1;
  for (std::size_t k = 0; k < kSlots; ++k) {
    Slot& slot = gSlots[(stamp + k) % kSlots];
    std::uint64_t seq = slot.seq.load(std::memory_order_relaxed);
    if ((seq & 1) != 0) continue;  // another throw is writing it: take the next one
    if (!slot.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) continue;
    std::atomic_thread_fence(std::memory_order_release);
    slot.object.store(object, std::memory_order_relaxed);
    slot.stamp.store(stamp, std::memory_order_relaxed);
    const int count = std::min(n - first, ThrowTrace::kMaxFrames);
    slot.count.store(count, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
      slot.frames[i].store(frames[first + i], std::memory_order_relaxed);
    slot.seq.store(seq + 2, std::memory_order_release);
    return;
  }
  // Every slot busy at once: this throw goes unrecorded; its report shows where it was caught.
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow runtimeThrow() {
  static std::atomic<CxaThrow> real{nullptr};
  CxaThrow f = real.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (f == nullptr) std::abort();  // no C++ runtime behind us: nothing can be thrown
    real.store(f, std::memory_order_release);
  }
  return f;
}

// Looked up at start rather than inside the first throw (dlsym may allocate).
[[maybe_unused]] const bool gResolved = (runtimeThrow(), true);

}  // namespace

bool throwTraceOf(const std::exception_ptr& exception, ThrowTrace& out) {
  if (!exception) return false;
  // libstdc++'s exception_ptr is the thrown object's address, the key __cxa_throw was given.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = *reinterpret_cast<void* const*>(&exception);

  std::uint64_t best = 0;
  for (Slot& slot : gSlots) {
    const std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    if ((seq & 1) != 0 || slot.object.load(std::memory_order_relaxed) != object) continue;
    const std::uint64_t stamp = slot.stamp.load(std::memory_order_relaxed);
    if (stamp <= best) continue;
    ThrowTrace copy;
    copy.count = std::min(slot.count.load(std::memory_order_relaxed), ThrowTrace::kMaxFrames);
    for (int i = 0; i < copy.count; ++i)
      copy.frames[i] = slot.frames[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.seq.load(std::memory_order_relaxed) != seq) continue;  // rewritten while copied
    best = stamp;
    out = copy;
  }
  return best != 0;
}

namespace {

// The function symbols of one loaded file, from its full symbol table where it has one (our
// programs: the throw itself usually sits in a function's cold part, a local symbol) and from its
// dynamic symbol table otherwise (stripped system libraries).
struct FunctionSymbol {
  std::uintptr_t start = 0;
  std::uintptr_t size = 0;
  std::string name;
};

std::vector<FunctionSymbol> functionSymbolsOf(const char* path) {
  std::vector<FunctionSymbol> out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
    map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return out;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto fileSize = static_cast<std::size_t>(st.st_size);
  const auto inFile = [&](std::size_t offset, std::size_t length) {
    return offset <= fileSize && length <= fileSize - offset;
  };

  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      eh->e_shentsize == sizeof(Elf64_Shdr) &&
      inFile(eh->e_shoff, eh->e_shnum * sizeof(Elf64_Shdr))) {
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    const Elf64_Shdr* table = nullptr;
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_SYMTAB) table = &sections[i];
      if (sections[i].sh_type == SHT_DYNSYM && table == nullptr) table = &sections[i];
    }
    if (table != nullptr && table->sh_link < eh->e_shnum &&
        inFile(table->sh_offset, table->sh_size)) {
      const Elf64_Shdr& strings = sections[table->sh_link];
      if (inFile(strings.sh_offset, strings.sh_size)) {
        const auto* names = reinterpret_cast<const char*>(base + strings.sh_offset);
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + table->sh_offset);
        for (std::size_t k = 0; k < table->sh_size / sizeof(Elf64_Sym); ++k) {
          const Elf64_Sym& sym = syms[k];
          if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 ||
              sym.st_name >= strings.sh_size)
            continue;
          const char* name = names + sym.st_name;
          out.push_back({sym.st_value, sym.st_size,
                         std::string(name, ::strnlen(name, strings.sh_size - sym.st_name))});
        }
      }
    }
  }
  ::munmap(map, fileSize);
  return out;
}

std::string demangled(const std::string& name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : name;
  std::free(readable);
  return out;
}

}  // namespace

std::string describeFrames(void* const* frames, int count) {
  std::map<std::string, std::vector<FunctionSymbol>> modules;  // read once per report
  std::string out;
  char line[256];
  for (int i = 0; i < count; ++i) {
    auto* pc = static_cast<char*>(frames[i]);
    // A return address may lie just past the end of its function (a call to a function that
    // does not return, such as the throw itself): look up the call instruction instead.
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(pc - 1, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
        module == nullptr) {
      std::snprintf(line, sizeof line, "#%d %p\n", i, frames[i]);
      out += line;
      continue;
    }
    // The main program's link map has no name.
    const std::string path = module->l_name[0] != '\0' ? module->l_name : "/proc/self/exe";
    auto found = modules.find(path);
    if (found == modules.end())
      found = modules.emplace(path, functionSymbolsOf(path.c_str())).first;
    const auto offset = reinterpret_cast<std::uintptr_t>(pc) - module->l_addr;
    const FunctionSymbol* best = nullptr;
    for (const FunctionSymbol& sym : found->second)
      if (sym.start < offset && offset <= sym.start + sym.size &&
          (!best || sym.start > best->start))
        best = &sym;

    const std::string file = info.dli_fname && info.dli_fname[0] ? info.dli_fname : path;
    // Appended piece by piece: GCC 12 at -O3 wrongly warns (-Wrestrict) on "#" + std::string.
    out += '#';
    out += std::to_string(i);
    out += ' ';
    if (best != nullptr) {
      out += demangled(best->name);
      std::snprintf(line, sizeof line, " + 0x%lx (",
                    static_cast<unsigned long>(offset - best->start));
    } else if (info.dli_sname != nullptr) {
      out += demangled(info.dli_sname);
      std::snprintf(line, sizeof line, " + 0x%lx (",
                    static_cast<unsigned long>(pc - static_cast<char*>(info.dli_saddr)));
    } else {
      out += '?';
      std::snprintf(line, sizeof line, " (+0x%lx in ", static_cast<unsigned long>(offset));
    }
    out += line;
    out += file + ")\n";
  }
  return out;
}

}  // namespace qxapp

// Stands in front of the C++ runtime's throw for the whole program (see the top of the file).
// No [[noreturn]] here: <cxxabi.h> declares it so, and clang takes the attribute only there.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  qxapp::record(object, __builtin_return_address(0));
  qxapp::runtimeThrow()(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

# The firmware images' toolchain: the tools and every compile and link flag, in one place. The
# host build uses the ordinary C++ compiler; the images are built with these tools through custom
# commands (firmware/CMakeLists.txt), from the same module sources.

# Booting a board needs none of these tools (`make run` does not install them): without them the
# images are left out of the build, and FIRMWARE_TOOLCHAIN_FOUND says so.
find_program(FIRMWARE_CLANG NAMES clang-19 PATHS /usr/lib/llvm-19/bin)
find_program(FIRMWARE_LLD_LINK NAMES lld-link-19 lld-link PATHS /usr/lib/llvm-19/bin)
find_program(FIRMWARE_LD_LLD NAMES ld.lld-19 ld.lld PATHS /usr/lib/llvm-19/bin)
find_program(FIRMWARE_READOBJ NAMES llvm-readobj-19 llvm-readobj PATHS /usr/lib/llvm-19/bin)
find_program(FIRMWARE_NM NAMES llvm-nm-19 llvm-nm PATHS /usr/lib/llvm-19/bin)
# LLVM's DWARF reader, for the source line of every code byte (coverage of the images).
find_program(FIRMWARE_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer PATHS /usr/lib/llvm-19/bin)
# The debug twins' symbols by their plain names, for gdb (image_tool.py plain-names).
find_program(FIRMWARE_OBJCOPY NAMES llvm-objcopy-19 llvm-objcopy PATHS /usr/lib/llvm-19/bin)
find_program(FIRMWARE_UNDNAME NAMES llvm-undname-19 llvm-undname PATHS /usr/lib/llvm-19/bin)
# The static analysis of the module code (a test; the images build without it).
find_program(FIRMWARE_CLANG_TIDY NAMES clang-tidy-19 PATHS /usr/lib/llvm-19/bin)
# The system's interpreter (scripts/setup.sh installs it) runs the image checks.
find_program(FIRMWARE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(FIRMWARE_PYTHON NAMES python3)
set(FIRMWARE_TOOLCHAIN_FOUND TRUE)
foreach(tool FIRMWARE_CLANG FIRMWARE_LLD_LINK FIRMWARE_LD_LLD FIRMWARE_READOBJ FIRMWARE_NM
             FIRMWARE_SYMBOLIZER FIRMWARE_OBJCOPY FIRMWARE_UNDNAME FIRMWARE_PYTHON)
  if(NOT ${tool})
    set(FIRMWARE_TOOLCHAIN_FOUND FALSE)
  endif()
endforeach()

# Freestanding: no C library or C++ runtime headers, no exceptions, no RTTI, no stack protector,
# no stack probes (nothing to call them), no guards for local statics. Floating-point and vector
# registers stay untouched: firmware does not save them across interrupts and PEI may run before
# anyone enables them. A section per function and per datum, so that the linker can leave out
# whatever nothing reaches (the image checks look at the objects too, so a writable global is
# refused even while nothing uses it).
set(FIRMWARE_COMPILE_FLAGS
    -std=c++20 -Os -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector
    -mno-stack-arg-probe -fno-threadsafe-statics -mgeneral-regs-only -fno-optimize-sibling-calls
    -ffunction-sections
    -fdata-sections -Wall -Wextra -Wno-unused-parameter -Werror)

# PE32 for the PEI module. The IA-32 convention is the C default (EFIAPI is empty there).
set(FIRMWARE_IA32_TRIPLE i686-unknown-windows)
set(FIRMWARE_IA32_COMPILE_FLAGS)
# PE32+ for the DXE driver; no red zone, since interrupts run on the firmware's own stack.
set(FIRMWARE_X64_TRIPLE x86_64-unknown-windows)
set(FIRMWARE_X64_COMPILE_FLAGS -mno-red-zone)

# No default libraries, so anything left undefined fails the link; no import table; base
# relocations kept (/dynamicbase, /fixed:no) so the loader can place the image anywhere.
# Unreferenced functions and data left out (/opt:ref), but no identical-code folding: functions
# whose addresses go into tables must keep distinct addresses. /Brepro puts a hash of the image
# where the link time would go, so the same sources give the same bytes on every build.
set(FIRMWARE_LINK_FLAGS
    /nologo /nodefaultlib /subsystem:efi_boot_service_driver /dynamicbase /fixed:no /base:0
    /opt:ref /opt:noicf /tsaware:no /Brepro)
# The PEI module runs in place from flash: sections are laid out in the file exactly as in
# memory (32-byte section and file alignment). /driver allows the small section alignment. Code
# and constant data share pages, so the image cannot claim to run with data pages
# non-executable (/nxcompat:no).
set(FIRMWARE_IA32_LINK_FLAGS
    /machine:x86 /safeseh:no /driver /align:32 /filealign:32 /nxcompat:no)
set(FIRMWARE_X64_LINK_FLAGS /machine:x64)

# The debug twins: DWARF (which gdb reads from PE files) instead of the target's default CodeView,
# kept by the linker. Functions carry no Microsoft-mangled linkage name (gdb cannot demangle
# those), so gdb names them from their declarations: `break DeviceProgrammingCallback` works. The
# code is the same (image_tool.py twin checks it); only the PEI image's headers grow with the
# debug sections' entries, so gdb is told where each section of the flashed image lies.
# Abstract linkage names are all the compiler can leave out; image_tool.py plain-names drops the
# rest and gives the symbol table plain names too.
set(FIRMWARE_DEBUG_COMPILE_FLAGS -g -gdwarf-5 -mllvm -dwarf-linkage-names=Abstract)
set(FIRMWARE_DEBUG_LINK_FLAGS /debug:dwarf)

# The self-test of the image runtime runs the same code as a static Linux program.
set(FIRMWARE_IA32_SELFTEST_TRIPLE i686-unknown-linux-gnu)
set(FIRMWARE_X64_SELFTEST_TRIPLE x86_64-unknown-linux-gnu)

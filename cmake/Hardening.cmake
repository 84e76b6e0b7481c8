# The hardening a distribution builds with, for the program and the dialog's library: checked
# string and memory calls, stack protection, position-independent executables and a read-only
# relocation table bound at start-up. Fortification needs the optimiser, so a Debug build goes
# without it, and sanitizer builds bring checks of their own.
option(MERVA_HARDENING "Build with the usual distribution hardening flags" ON)
set(MERVA_HARDENED OFF)
if(MERVA_HARDENING AND MERVA_SANITIZE STREQUAL "")
  set(MERVA_HARDENED ON)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# QUORVANE_FUZZ=ON: a build folder of its own that holds only the libFuzzer
# targets and the windowless libraries they link, all compiled with
# libFuzzer's coverage and ASan/UBSan.
# platform gap: Apple's clang (AppleClang) ships no libFuzzer, so on macOS
# fuzzing needs an LLVM clang of its own.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # libstdc++ 12's std::expected needs a clang that implements constrained
  # special members.
  message(FATAL_ERROR "QUORVANE_FUZZ needs clang 16 or newer with libFuzzer (clang-16, libclang-rt-16-dev), "
                      "not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
add_compile_options(-O1 -g -fno-omit-frame-pointer
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# clang reports an older __cpp_concepts than libstdc++'s <expected> asks for,
# although clang 16 implements what it needs.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                    $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)

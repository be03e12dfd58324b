# A round trip through the built lumo: create, import, info, export, compare;
# then check, repair and map; then snapshots and a conversion.
# It runs in every build; in the Windows build lumo.exe runs under the
# emulator that CTest uses for the other test programs.
#   cmake -DLUMO=<lumo> -DEMULATOR=<command|with|bars> -DWORK=<folder> -P lumo_smoke_test.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(emulator)
  # The emulator may run the program as another user (Wine started by root
  # runs unprivileged, see cmake/mingw-w64.cmake).
  file(CHMOD "${WORK}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_WRITE GROUP_EXECUTE WORLD_READ WORLD_WRITE WORLD_EXECUTE)
endif()

function(lumo expect_code)
  execute_process(COMMAND ${emulator} "${LUMO}" ${ARGN}
                  WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code STREQUAL expect_code)
    message(FATAL_ERROR "lumo ${ARGN}: exit code ${code}, expected ${expect_code}\n${out}${err}")
  endif()
  set(lumo_out "${out}" PARENT_SCOPE)
  set(lumo_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_same a b what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/${a}" "${WORK}/${b}"
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${what}")
  endif()
endfunction()

function(expect_in text part)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${part}\" in:\n${text}")
  endif()
endfunction()

# 3 MiB of text that differs from line to line, and a short piece of 700 bytes.
set(line "")
foreach(i RANGE 0 31)
  string(APPEND line "line ${i} of a ZarnLumo round trip through lumo..\n")
endforeach()
string(SUBSTRING "${line}" 0 1024 line)
string(REPEAT "${line}" 3072 body)
file(WRITE "${WORK}/in.raw" "${body}")
string(SUBSTRING "${line}" 0 700 short)
file(WRITE "${WORK}/short.raw" "${short}")

lumo(0 create disk1.hdd --size 8M --quiet)
lumo(0 import disk1.hdd in.raw)
expect_in("${lumo_out}" "imported 3145728 bytes (6144 sectors)")
lumo(0 import disk1.hdd short.raw --at 10000)
expect_in("${lumo_out}" "filled up with zeros")
lumo(0 info disk1.hdd)
expect_in("${lumo_out}" "16384 sectors (8.00 MiB)")
expect_in("${lumo_out}" "kind:         expanding")
expect_in("${lumo_out}" "split:        no")

lumo(0 export disk1.hdd out.raw --count 6144)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/in.raw" "${WORK}/out.raw"
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "the exported sectors differ from the imported ones")
endif()

lumo(0 export disk1.hdd short.back --start 10000 --count 2 --quiet)
file(READ "${WORK}/short.back" back HEX)
file(READ "${WORK}/short.raw" expected HEX)
string(REPEAT "00" 324 padding)
if(NOT back STREQUAL "${expected}${padding}")
  message(FATAL_ERROR "the short import did not come back as its bytes and zeros")
endif()

# check, info and map: a clean disk, then one with leaked space at the end
# of its image, found (exit code 3) and mended.
lumo(0 check disk1.hdd)
expect_in("${lumo_out}" "No problems were found.")
lumo(0 info disk1.hdd --output=json)
expect_in("${lumo_out}" "\"uid\":\"{")
expect_in("${lumo_out}" "\"kind\":\"expanding\"")
lumo(0 map disk1.hdd)
expect_in("${lumo_out}" "(not allocated: zeros)")
file(GLOB images "${WORK}/disk1.hdd/*.hds")
file(APPEND "${images}" "bytes that no block table entry names")
lumo(3 check disk1.hdd --output=json)
expect_in("${lumo_out}" "\"kind\":\"leaked-tail\"")
lumo(0 check disk1.hdd --repair)
expect_in("${lumo_out}" "(repaired)")
lumo(0 check disk1.hdd)

# A snapshot keeps what the disk held; the newer one opens; a plain copy of
# the disk holds the same sectors.
lumo(0 snapshot create disk1.hdd)
string(STRIP "${lumo_out}" taken)
if(NOT taken MATCHES "^{[0-9a-f-]+}$")
  message(FATAL_ERROR "snapshot create printed no GUID: ${lumo_out}")
endif()
lumo(0 snapshot list disk1.hdd)
expect_in("${lumo_out}" "1. {5fbaabe3-6958-40ff-92a7-860e329aab41} base")
expect_in("${lumo_out}" "2. ${taken} (opens)")
lumo(0 import disk1.hdd short.raw --at 0 --quiet)
lumo(0 export disk1.hdd/disk1.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds old.raw --count 6144 --quiet)
expect_same(in.raw old.raw "the snapshot does not read as the disk did when it was taken")
lumo(0 convert disk1.hdd copy.hdd --plain --quiet)
lumo(0 export disk1.hdd top.raw --quiet)
lumo(0 export copy.hdd copy.raw --quiet)
expect_same(top.raw copy.raw "the plain copy differs from its source")
lumo(0 snapshot delete disk1.hdd {5fbaabe3-6958-40ff-92a7-860e329aab41})
lumo(0 export disk1.hdd after.raw --quiet)
expect_same(top.raw after.raw "deleting the base snapshot changed the newer one")

# What a file is decides what lumo does with it: a text file is read as a raw
# disk but written only with --raw, operands the wrong way round and an
# image of another format are refused, and nothing changes.
string(REPEAT "${line}" 8 notes)
file(WRITE "${WORK}/notes.txt" "${notes}")
if(emulator)
  # Written by this process, it is to be written by the emulated lumo too.
  file(CHMOD "${WORK}/notes.txt" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE
       WORLD_READ WORLD_WRITE)
endif()
lumo(0 info notes.txt)
expect_in("${lumo_out}" "kind:         plain")
lumo(1 import notes.txt short.raw)
expect_in("${lumo_err}" "notes.txt is a raw file outside a bundle, taken as a raw disk: it opens for reading only; say --raw")
lumo(1 import short.raw disk1.hdd)
expect_in("${lumo_err}" "the operands look swapped")
string(REPEAT "-" 1016 filler)
file(WRITE "${WORK}/foreign.vhdx" "vhdxfile${filler}")
lumo(1 info foreign.vhdx)
expect_in("${lumo_err}" "foreign.vhdx is a vhdx image")
# Through qemu-img, which refuses this header (or is missing, or needs Linux).
lumo(1 convert foreign.vhdx new.hdd)
expect_in("${lumo_err}" "qemu-img")
if(EXISTS "${WORK}/new.hdd")
  message(FATAL_ERROR "a refused conversion left new.hdd")
endif()
file(READ "${WORK}/notes.txt" after)
if(NOT after STREQUAL "${notes}")
  message(FATAL_ERROR "a refused import changed notes.txt")
endif()
lumo(0 import notes.txt short.raw --raw --quiet)

# Resize, compare and revert: a grown disk reads as before and zeros past
# its old end; a snapshot reverted to reads as when it was taken.
lumo(0 create sized.hdd --size 4M --quiet)
lumo(0 import sized.hdd in.raw --quiet)
lumo(0 resize sized.hdd +12M)
expect_in("${lumo_out}" "to 32768 sectors")
lumo(0 compare sized.hdd in.raw)
expect_in("${lumo_out}" "Images are identical.")
lumo(1 compare sized.hdd in.raw --strict)
lumo(1 compare sized.hdd short.raw)
expect_in("${lumo_out}" "Content mismatch at offset 700!")
lumo(2 compare sized.hdd missing.raw)
lumo(1 resize sized.hdd 4M)
expect_in("${lumo_err}" "--shrink")
lumo(0 snapshot create sized.hdd)
lumo(0 import sized.hdd short.raw --at 100 --quiet)
lumo(1 compare sized.hdd in.raw)
lumo(1 snapshot revert sized.hdd {5fbaabe3-6958-40ff-92a7-860e329aab41})
expect_in("${lumo_err}" "--force")
lumo(0 snapshot revert sized.hdd {5fbaabe3-6958-40ff-92a7-860e329aab41} --force)
lumo(0 compare sized.hdd in.raw)
lumo(0 check sized.hdd)

# Bad input still ends in words and the right exit code.
lumo(1 info missing.hdd)
expect_in("${lumo_err}" "no such file or folder")
lumo(2 create other.hdd --size lots)
file(REMOVE_RECURSE "${WORK}")
message(STATUS "lumo round trip: create, import, info, export, check, map, snapshot, convert, resize, compare, revert all agree")

# The floors of the core, bottom to top, as <folder>:<floor>. Each folder is
# one static library, lumo_<folder>, that links only floors below its own;
# folders that share a floor do not include each other. The top
# CMakeLists.txt adds the folders in this order, and tests/check_floors.cmake
# refuses any include that goes up a floor or across one.
set(LUMO_FLOOR_LIST
    platform:0
    common:1
    descriptor:2
    image:2
    disk:3
    create:4
    interface:5
    manage:6)

# Top-level folders beside the floors, which the floor check does not read:
# the public header, the hosts (tests/check_host_includes.cmake keeps their
# includes), the tests and the build's own support. A folder with sources on
# neither list fails the check, so that no new folder goes unchecked.
set(LUMO_BESIDE_FLOORS include tools tests fuzz bench cmake scripts)

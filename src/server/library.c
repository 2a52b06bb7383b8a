/* The shared library is made of the folder libraries whole; this file only
   gives the target a source of its own. */
typedef int brimly_library_unit;

# Writes the explorer's licence notices from the Debian copyright files of the packages whose
# code the program links or carries (static libraries, headers and fonts included).
# Called as: cmake -DOUTPUT=... -DPACKAGES=a,b -P license_notices.cmake
string(REPLACE "," ";" PACKAGES "${PACKAGES}")
set(text "Lizenzhinweise der mitgelieferten und verwendeten Bibliotheken\n")
string(APPEND text "Die folgenden Abschnitte geben die Copyright-Dateien der Debian-Pakete wieder, aus denen dieses Programm gebaut ist.\n")
foreach(package IN LISTS PACKAGES)
  set(file "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no copyright file for ${package}")
  endif()
  file(READ "${file}" notice)
  string(APPEND text "\n==============================\nPaket: ${package}\n==============================\n${notice}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

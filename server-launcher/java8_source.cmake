# Derives the Java 8 build's source of the launcher from the shared one: the one import of the
# process-handle API is pointed at our own stand-in, which Java 8 lacks.
file(READ ${IN} source)
set(modern "import java.lang.ProcessHandle;")
set(stand_in "import ServerLauncher.compat.ProcessHandle;")
string(FIND "${source}" "${modern}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN} no longer imports java.lang.ProcessHandle")
endif()
string(REPLACE "${modern}" "${stand_in}" source "${source}")
file(WRITE ${OUT} "${source}")

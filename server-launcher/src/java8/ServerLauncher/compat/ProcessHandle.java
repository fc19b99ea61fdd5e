package ServerLauncher.compat;

import java.util.Locale;
import java.util.Optional;

/** The part of Java 9's process handle that the launcher uses, for the Java 8 build. */
public interface ProcessHandle {
  static ProcessHandle current() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    return os.contains("win") ? new WindowsProcessHandle() : new UnixProcessHandle();
  }

  long pid();

  Info info();

  interface Info {
    Optional<String> command();

    Optional<String[]> arguments();
  }
}

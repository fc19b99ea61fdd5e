package ServerLauncher.compat;

import java.lang.management.ManagementFactory;
import java.nio.file.Paths;
import java.util.Optional;

/**
 * The current process on Windows for the Java 8 build. The launcher reads the arguments there
 * through PowerShell, so only the process id and the executable are needed.
 */
final class WindowsProcessHandle implements ProcessHandle, ProcessHandle.Info {
  @Override
  public long pid() {
    // The runtime's name is "<pid>@<host>" on every Java 8 runtime for Windows.
    String name = ManagementFactory.getRuntimeMXBean().getName();
    return Long.parseLong(name.substring(0, name.indexOf('@')));
  }

  @Override
  public Info info() {
    return this;
  }

  @Override
  public Optional<String> command() {
    return Optional.of(Paths.get(System.getProperty("java.home"), "bin", "java.exe").toString());
  }

  @Override
  public Optional<String[]> arguments() {
    return Optional.empty();
  }
}

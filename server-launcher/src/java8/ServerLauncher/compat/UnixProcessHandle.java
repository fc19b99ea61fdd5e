package ServerLauncher.compat;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;

/** The current process as /proc describes it, where the Java 8 runtime gives no handle. */
final class UnixProcessHandle implements ProcessHandle, ProcessHandle.Info {
  private static final Path SELF = Paths.get("/proc/self");

  @Override
  public long pid() {
    try {
      return Long.parseLong(SELF.toRealPath().getFileName().toString());
    } catch (IOException | NumberFormatException e) {
      throw new UnsupportedOperationException("no process id in /proc/self", e);
    }
  }

  @Override
  public Info info() {
    return this;
  }

  @Override
  public Optional<String> command() {
    try {
      return Optional.of(Files.readSymbolicLink(SELF.resolve("exe")).toString());
    } catch (IOException | UnsupportedOperationException e) {
      return Optional.empty();
    }
  }

  /** Everything after the executable in /proc/self/cmdline, whose arguments end in NUL. */
  @Override
  public Optional<String[]> arguments() {
    byte[] cmdline;
    try {
      cmdline = Files.readAllBytes(SELF.resolve("cmdline"));
    } catch (IOException e) {
      return Optional.empty();
    }
    List<String> arguments = new ArrayList<>();
    int start = 0;
    for (int i = 0; i < cmdline.length; i++) {
      if (cmdline[i] == 0) {
        arguments.add(new String(cmdline, start, i - start, Charset.defaultCharset()));
        start = i + 1;
      }
    }
    if (arguments.isEmpty()) {
      return Optional.empty();
    }
    return Optional.of(arguments.subList(1, arguments.size()).toArray(new String[0]));
  }
}

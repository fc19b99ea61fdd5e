package net.quorvexmc.server_launcher;

// The Java 8 build replaces this one import with our own stand-in; everything else in this file
// keeps to what Java 8 offers, so that all builds share this source.
import java.lang.ProcessHandle;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.Reader;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystem;
import java.nio.file.FileSystemNotFoundException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Optional;
import java.util.Properties;
import java.util.Set;
import java.util.jar.Attributes;
import java.util.jar.Manifest;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipError;
import net.quorvexmc.vrel.lib.gson.Gson;
import net.quorvexmc.vrel.lib.gson.JsonParseException;
import org.apache.logging.log4j.Level;
import org.apache.logging.log4j.Logger;
import org.apache.logging.log4j.core.LoggerContext;
import org.apache.logging.log4j.core.appender.ConsoleAppender;
import org.apache.logging.log4j.core.config.Configurator;
import org.apache.logging.log4j.core.config.builder.api.ConfigurationBuilder;
import org.apache.logging.log4j.core.config.builder.api.ConfigurationBuilderFactory;
import org.apache.logging.log4j.core.config.builder.impl.BuiltConfiguration;

/**
 * Restarts java as the actual server: Vrel attached as an agent, the loader's launcher class as
 * main class, and a copy of the game's server jar without the files that the installed libraries
 * already bring (two copies of one class on the class path break the loader).
 */
public final class ServerLauncher {
  static final String DEBUG_PROPERTY = "quorvex_serverlauncher.debug";
  static final String DEBUG_ENVIRONMENT = "QUORVEX_SERVERLAUNCHER_DEBUG";
  static final String APPENDER = "SysOut";
  static final String LOGGER = "ServerLauncher";
  static final String PATTERN =
      "%style{[%d{HH:mm:ss}]}{blue} %highlight{[%t/%level]}{FATAL=red, ERROR=red, WARN=yellow,"
          + " INFO=green, DEBUG=green, TRACE=blue} %style{(%logger{1})}{cyan}"
          + " %highlight{%msg%n}{FATAL=red, ERROR=red, WARN=normal, INFO=normal, DEBUG=normal,"
          + " TRACE=normal}";
  static final String ARGS_RESOURCE = "/quorvex-args.json";
  static final String FABRIC_PROPERTIES = "fabric-server-launcher.properties";
  static final String QUILT_PROPERTIES = "quilt-server-launcher.properties";
  static final String DEFAULT_SERVER_JAR = "server.jar";

  /** The status after a failure that kept the server from running, as java's own launcher uses. */
  static final int FAILED = 1;

  private ServerLauncher() {}

  /**
   * Ends with the server's own status once it ran, and with {@link #FAILED} otherwise, so that
   * a service manager told to restart a failed server sees both kinds of failure.
   */
  public static void main(String[] args) {
    LoggerContext context = getLoggerCtx();
    int status;
    try {
      status = launch(args, context.getLogger(LOGGER));
    } finally {
      context.close();
    }
    System.exit(status);
  }

  public static LoggerContext getLoggerCtx() {
    ConfigurationBuilder<BuiltConfiguration> builder =
        ConfigurationBuilderFactory.newConfigurationBuilder();
    builder.add(
        builder
            .newAppender(APPENDER, "Console")
            .addAttribute("target", ConsoleAppender.Target.SYSTEM_OUT)
            .add(builder.newLayout("PatternLayout").addAttribute("pattern", PATTERN)));
    builder.add(
        builder
            .newRootLogger(Level.ALL)
            .add(builder.newAppenderRef(APPENDER).addAttribute("level", appenderLevel())));
    return Configurator.initialize(builder.build());
  }

  static Level appenderLevel() {
    boolean debug =
        Boolean.parseBoolean(System.getProperty(DEBUG_PROPERTY))
            || Boolean.parseBoolean(System.getenv(DEBUG_ENVIRONMENT));
    return debug ? Level.DEBUG : Level.INFO;
  }

  private static int launch(String[] args, Logger logger) {
    Optional<String> executable = ProcessHandle.current().info().command();
    if (!executable.isPresent()) {
      logger.error("Failed to find the java executable of this process");
      return FAILED;
    }
    List<String> command = new ArrayList<>();
    command.add(executable.get());

    URL argsResource = ServerLauncher.class.getResource(ARGS_RESOURCE);
    Gson gson = new Gson();

    List<String> processArgs = collectProcessArguments(logger);
    if (processArgs == null) {
      return FAILED;
    }
    processArgs.removeAll(Arrays.asList(args));

    // Without its argument entry the launcher could only start itself again.
    if (argsResource == null) {
      logger.error("Missing " + ARGS_RESOURCE + " in the launcher jar, not starting the server");
      return FAILED;
    }
    List<String> classPath = new ArrayList<>();
    String ownLocation;
    try {
      ownLocation =
          Paths.get(ServerLauncher.class.getProtectionDomain().getCodeSource().getLocation().toURI())
              .toString();
    } catch (URISyntaxException | IllegalArgumentException | FileSystemNotFoundException e) {
      logger.error("Failed to retrieve own location: ", e);
      return FAILED;
    }
    QuorvexArgs quorvexArgs;
    try {
      quorvexArgs = readQuorvexArgs(gson, argsResource);
    } catch (IOException | JsonParseException e) {
      logger.error("Failed to read quorvex launch arguments:", e);
      return FAILED;
    }

    int jarIndex = processArgs.indexOf("-jar");
    if (jarIndex >= 0 && jarIndex + 1 < processArgs.size()) {
      String launcherJar = processArgs.get(jarIndex + 1);
      processArgs.set(jarIndex, "-cp");
      processArgs.set(jarIndex + 1, ownLocation);
      logger.debug("Put self on classpath instead of -jar");
      try {
        classPath.addAll(readManifestClassPath(launcherJar));
        classPath.remove(quorvexArgs.vrelJar());
      } catch (IOException | RuntimeException | ZipError e) {
        logger.error("Failed to read launcher jar manifest:", e);
      }
    }

    command.add("-javaagent:" + quorvexArgs.vrelJar());
    command.addAll(quorvexArgs.jvmArgs());

    int mainClassIndex = processArgs.indexOf(ServerLauncher.class.getName());
    if (mainClassIndex >= 0) {
      processArgs.set(mainClassIndex, quorvexArgs.mainClass());
    } else {
      processArgs.add(quorvexArgs.mainClass());
    }

    logger.debug("Preparing server jar...");
    String strippedJar;
    try {
      strippedJar = stripShadedLibs(getServerJarPath(), classPath);
    } catch (IOException | RuntimeException | ZipError e) {
      // Java 8's ZIP file system reports a broken archive as ZipError.
      logger.error("Failed to transform server jar:", e);
      return FAILED;
    }
    command.add("-Dfabric.gameJarPath=" + strippedJar);
    command.add("-Dloader.gameJarPath=" + strippedJar);

    command.addAll(processArgs);
    command.addAll(Arrays.asList(args));
    logger.debug("Starting: {}", String.join(" ", command));

    ServerStopper stopper = new ServerStopper();
    Runtime.getRuntime().addShutdownHook(stopper);
    try {
      Process server = stopper.start(new ProcessBuilder(command).inheritIO());
      // Null when this process is being stopped before the server started.
      return server == null ? FAILED : server.waitFor();
    } catch (IOException e) {
      logger.error("Error while starting server:", e);
    } catch (InterruptedException e) {
      logger.error("Error while starting server:", e);
      Thread.currentThread().interrupt();
    }
    return FAILED;
  }

  /**
   * Stops the server when this process is asked to stop (SIGTERM, SIGINT, SIGHUP run the shutdown
   * hooks), and waits for it: the server then runs its own hooks and saves its world, and nothing
   * is left running once the launcher has ended.
   */
  static final class ServerStopper extends Thread {
    private Process server;
    private boolean stopping;

    ServerStopper() {
      super("Server stopper");
    }

    /** Starts the server unless this process is already stopping; null when it is. */
    synchronized Process start(ProcessBuilder builder) throws IOException {
      if (stopping) {
        return null;
      }
      server = builder.start();
      return server;
    }

    @Override
    public void run() {
      Process started;
      synchronized (this) {
        stopping = true;
        started = server;
      }
      if (started == null) {
        return;
      }
      started.destroy();
      boolean interrupted = false;
      while (true) {
        try {
          started.waitFor();
          break;
        } catch (InterruptedException e) {
          interrupted = true;
        }
      }
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
    }
  }

  /** The JVM options, "-jar", the jar and the program arguments; null after a logged failure. */
  private static List<String> collectProcessArguments(Logger logger) {
    if (isWindows()) {
      logger.debug("Reading process arguments from powershell...");
      try {
        String cmdLine = readWindowsCommandLine(ProcessHandle.current().pid());
        logger.debug("Read cmdLine: {}", cmdLine);
        List<String> pieces = sanitizeCommandLine(cmdLine);
        logger.debug("Sanitized arguments: {}", pieces);
        return withoutBlanks(pieces);
      } catch (IOException e) {
        logger.error("Failed to gather windows process arguments!", e);
        return null;
      }
    }
    logger.debug("Retrieving process args from process handle info");
    Optional<String[]> arguments = ProcessHandle.current().info().arguments();
    if (!arguments.isPresent()) {
      logger.error(
          "Failed to find process arguments, does the jvm just give up on this platform as well?");
      return null;
    }
    List<String> collected = new ArrayList<>(Arrays.asList(arguments.get()));
    logger.debug("Got arguments: {}", collected);
    return collected;
  }

  static boolean isWindows() {
    return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).contains("win");
  }

  static List<String> powershellCommand(long pid) {
    return Arrays.asList(
        "powershell.exe",
        "-NoLogo",
        "-NoProfile",
        "-NonInteractive",
        "-Command",
        "(Get-CimInstance Win32_Process -Filter 'ProcessId = \"" + pid + "\"').CommandLine");
  }

  private static String readWindowsCommandLine(long pid) throws IOException {
    Process powershell = new ProcessBuilder(powershellCommand(pid)).start();
    try (BufferedReader output =
        new BufferedReader(
            new InputStreamReader(powershell.getInputStream(), StandardCharsets.UTF_8))) {
      String line = output.readLine();
      if (line == null) {
        throw new IOException("powershell printed no command line");
      }
      return line;
    }
  }

  /** The pieces of a Windows command line after its executable, split at every single space. */
  static List<String> sanitizeCommandLine(String cmdLine) {
    String rest;
    if (cmdLine.startsWith("\"") && cmdLine.lastIndexOf('"') != 0) {
      String unquoted = cmdLine.substring(1);
      rest = unquoted.substring(unquoted.indexOf('"') + 1);
    } else {
      int space = cmdLine.indexOf(' ');
      rest = space < 0 ? "" : cmdLine.substring(space);
    }
    return Arrays.asList(rest.trim().split(" "));
  }

  static List<String> withoutBlanks(List<String> pieces) {
    return pieces.stream().filter(piece -> !piece.trim().isEmpty()).collect(Collectors.toList());
  }

  private static QuorvexArgs readQuorvexArgs(Gson gson, URL resource) throws IOException {
    QuorvexArgs read;
    try (Reader reader = new InputStreamReader(resource.openStream(), StandardCharsets.UTF_8)) {
      read = gson.fromJson(reader, QuorvexArgs.class);
    }
    if (read == null || read.vrelJar() == null || read.mainClass() == null || read.jvmArgs() == null) {
      throw new JsonParseException(
          "expected the keys \"vrel_jar\", \"main_class\" and \"jvm_args\" in " + ARGS_RESOURCE);
    }
    return read;
  }

  private static List<String> readManifestClassPath(String jar) throws IOException {
    Manifest manifest;
    try (FileSystem archive = FileSystems.newFileSystem(Paths.get(jar), (ClassLoader) null);
        InputStream in = Files.newInputStream(archive.getPath("/META-INF/MANIFEST.MF"))) {
      manifest = new Manifest(in);
    }
    String classPath = manifest.getMainAttributes().getValue(Attributes.Name.CLASS_PATH);
    if (classPath == null) {
      return new ArrayList<>();
    }
    return new ArrayList<>(Arrays.asList(classPath.split(" ", -1)));
  }

  public static String getServerJarPath() throws IOException {
    Path properties = Paths.get(FABRIC_PROPERTIES);
    if (!Files.exists(properties)) {
      properties = Paths.get(QUILT_PROPERTIES);
      if (!Files.exists(properties)) {
        return DEFAULT_SERVER_JAR;
      }
    }
    Properties values = new Properties();
    try (InputStream in = Files.newInputStream(properties)) {
      values.load(in);
    }
    return values.getProperty("serverJar", DEFAULT_SERVER_JAR);
  }

  public static String stripShadedLibs(String serverJar, List<String> classPath)
      throws IOException {
    Path source = Paths.get(serverJar);
    Path target = Paths.get(".quorvex", "transformedServerJars", sha256Hex(source) + ".jar");
    if (Files.exists(target)) {
      return target.toString();
    }
    Files.createDirectories(target.getParent());
    Set<String> shaded = new LinkedHashSet<>();
    for (String entry : classPath) {
      if (entry.startsWith("libraries")) {
        collectFiles(Paths.get(entry), shaded);
      }
    }
    // The cache is trusted by name alone, so a copy appears there only once it is complete.
    Path partial = Files.createTempFile(target.getParent(), target.getFileName().toString(), ".tmp");
    try {
      Files.copy(source, partial, StandardCopyOption.REPLACE_EXISTING);
      try (FileSystem copy = FileSystems.newFileSystem(partial, (ClassLoader) null)) {
        for (String file : shaded) {
          Files.deleteIfExists(copy.getPath(file));
        }
      }
      Files.move(partial, target, StandardCopyOption.ATOMIC_MOVE);
    } finally {
      Files.deleteIfExists(partial);
    }
    return target.toString();
  }

  private static void collectFiles(Path library, Set<String> files) throws IOException {
    try (FileSystem archive = FileSystems.newFileSystem(library, (ClassLoader) null)) {
      for (Path root : archive.getRootDirectories()) {
        try (Stream<Path> walk = Files.walk(root)) {
          walk.filter(Files::isRegularFile).forEach(path -> files.add(path.toString()));
        }
      }
    }
  }

  static String sha256Hex(Path file) throws IOException {
    MessageDigest digest;
    try {
      digest = MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      throw new IOException(e);
    }
    byte[] buffer = new byte[64 * 1024];
    try (InputStream in = Files.newInputStream(file)) {
      for (int read; (read = in.read(buffer)) >= 0; ) {
        digest.update(buffer, 0, read);
      }
    }
    StringBuilder hex = new StringBuilder(64);
    for (byte b : digest.digest()) {
      hex.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
    }
    return hex.toString();
  }
}

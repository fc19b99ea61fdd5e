package org.example.loader;

import java.lang.management.ManagementFactory;

/** Stands in for a loader's server launcher: reports how it was started, one fact a line. */
public class FakeServerLauncher {
  public static void main(String[] args) {
    System.out.println("ARGS=" + String.join(",", args));
    System.out.println("CP=" + System.getProperty("java.class.path"));
    System.out.println("FABRIC_GAME_JAR=" + System.getProperty("fabric.gameJarPath"));
    System.out.println("LOADER_GAME_JAR=" + System.getProperty("loader.gameJarPath"));
    System.out.println("TEST_PROPERTY=" + System.getProperty("quorvex.test"));
    System.out.println("AGENT=" + System.getProperty("test.agent"));
    System.out.println(
        "JVM=" + String.join(",", ManagementFactory.getRuntimeMXBean().getInputArguments()));
    try {
      Class.forName("org.example.shared.Shared");
      System.out.println("LIBRARY=found");
    } catch (ClassNotFoundException e) {
      System.out.println("LIBRARY=missing");
    }
    endAsAsked();
  }

  /** Ends with the status that FAKE_SERVER_EXIT names, or dies of SIGKILL for FAKE_SERVER_KILL. */
  private static void endAsAsked() {
    String status = System.getenv("FAKE_SERVER_EXIT");
    if (status != null) {
      System.exit(Integer.parseInt(status));
    }
    if (System.getenv("FAKE_SERVER_KILL") != null) {
      try {
        Process kill = Runtime.getRuntime().exec(new String[] {"sh", "-c", "kill -KILL $PPID"});
        kill.waitFor();
        // Only reached when the signal could not be sent.
        Thread.sleep(60_000);
      } catch (Exception e) {
        e.printStackTrace();
      }
      System.exit(99);
    }
  }
}

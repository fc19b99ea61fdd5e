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
  }
}

package net.fabricmc.loader.impl.launch.server;

import java.io.FileOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;

/**
 * Stands in for the Fabric loader's server launcher: reports how it was started, then ends. With
 * the environment variable QUORVEX_WORLD_SERVER_RECORD naming a file it stays up as a real server
 * does, and appends to that file when it starts and when its shutdown hook has saved the world.
 */
public final class FabricServerLauncher {
  public static void main(String[] args) throws Exception {
    String vrel = System.getProperty("quorvex.world.vrel", "absent");
    System.out.println("world fabric server started"
        + " gameJar=" + System.getProperty("fabric.gameJarPath", "none")
        + " vrel=" + vrel
        + " args=" + String.join(" ", args));
    final String record = System.getenv("QUORVEX_WORLD_SERVER_RECORD");
    if (record == null) {
      return;
    }
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        // Saving a world takes a moment; a launcher that did not wait would end before it.
        Thread.sleep(300);
        append(record, "saved\n");
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    }));
    String pid = ManagementFactory.getRuntimeMXBean().getName().split("@")[0];
    append(record, "started vrel=" + vrel + " pid=" + pid + "\n");
    Thread.sleep(Long.MAX_VALUE);
  }

  private static synchronized void append(String record, String line) throws IOException {
    try (FileOutputStream out = new FileOutputStream(record, true)) {
      out.write(line.getBytes(StandardCharsets.UTF_8));
    }
  }
}

package org.quiltmc.loader.impl.launch.server;

/** Stands in for the Quilt loader's server launcher: reports how it was started, then ends. */
public final class QuiltServerLauncher {
  public static void main(String[] args) {
    System.out.println("world quilt server started"
        + " gameJar=" + System.getProperty("loader.gameJarPath", "none")
        + " vrel=" + System.getProperty("quorvex.world.vrel", "absent")
        + " args=" + String.join(" ", args));
  }
}

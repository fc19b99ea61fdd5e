package net.fabricmc.loader.impl.launch.server;

/** Stands in for the Fabric loader's server launcher: reports how it was started, then ends. */
public final class FabricServerLauncher {
  public static void main(String[] args) {
    System.out.println("world fabric server started"
        + " gameJar=" + System.getProperty("fabric.gameJarPath", "none")
        + " vrel=" + System.getProperty("quorvex.world.vrel", "absent")
        + " args=" + String.join(" ", args));
  }
}

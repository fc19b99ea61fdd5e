package net.quorvexmc.server_launcher;

/** Prints what the launcher makes of each Windows command line given, pieces joined by '|'. */
public class WindowsProbe {
  public static void main(String[] lines) {
    System.out.println(String.join("|", ServerLauncher.powershellCommand(4242)));
    for (String line : lines) {
      System.out.println(
          "[" + String.join("|", ServerLauncher.sanitizeCommandLine(line)) + "] ["
              + String.join("|", ServerLauncher.withoutBlanks(ServerLauncher.sanitizeCommandLine(line)))
              + "]");
    }
  }
}

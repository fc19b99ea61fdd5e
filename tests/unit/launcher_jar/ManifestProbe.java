import java.io.InputStream;
import java.util.Enumeration;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/** Prints the main attributes of each jar as Java's own reader sees them, after reading every entry. */
public class ManifestProbe {
  public static void main(String[] jars) throws Exception {
    byte[] buffer = new byte[8192];
    for (String jar : jars) {
      try (JarFile file = new JarFile(jar)) {
        for (Enumeration<JarEntry> entries = file.entries(); entries.hasMoreElements(); ) {
          try (InputStream in = file.getInputStream(entries.nextElement())) {
            while (in.read(buffer) >= 0) {}
          }
        }
        Attributes main = file.getManifest().getMainAttributes();
        System.out.println(main.getValue("Main-Class") + "|" + main.getValue("Class-Path") + "|"
            + main.getValue("Minecraft-Version"));
      }
    }
  }
}

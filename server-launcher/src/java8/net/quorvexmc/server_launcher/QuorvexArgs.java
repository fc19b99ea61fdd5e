package net.quorvexmc.server_launcher;

import ServerLauncher.compat.Record;
import java.util.List;
import java.util.Objects;
import net.quorvexmc.vrel.lib.gson.annotations.SerializedName;

/** What the installer put into "quorvex-args.json" for the server process. */
public final class QuorvexArgs extends Record {
  @SerializedName("vrel_jar")
  private final String vrelJar;

  @SerializedName("main_class")
  private final String mainClass;

  @SerializedName("jvm_args")
  private final List<String> jvmArgs;

  public QuorvexArgs(String vrelJar, String mainClass, List<String> jvmArgs) {
    this.vrelJar = vrelJar;
    this.mainClass = mainClass;
    this.jvmArgs = jvmArgs;
  }

  public String vrelJar() {
    return vrelJar;
  }

  public String mainClass() {
    return mainClass;
  }

  public List<String> jvmArgs() {
    return jvmArgs;
  }

  @Override
  public boolean equals(Object other) {
    if (!(other instanceof QuorvexArgs)) {
      return false;
    }
    QuorvexArgs that = (QuorvexArgs) other;
    return Objects.equals(vrelJar, that.vrelJar)
        && Objects.equals(mainClass, that.mainClass)
        && Objects.equals(jvmArgs, that.jvmArgs);
  }

  @Override
  public int hashCode() {
    return Objects.hash(vrelJar, mainClass, jvmArgs);
  }

  @Override
  public String toString() {
    return "QuorvexArgs[vrelJar=" + vrelJar + ", mainClass=" + mainClass + ", jvmArgs=" + jvmArgs
        + "]";
  }
}

package net.quorvexmc.server_launcher;

import java.util.List;
import net.quorvexmc.vrel.lib.gson.annotations.SerializedName;

/** What the installer put into "quorvex-args.json" for the server process. */
public record QuorvexArgs(
    @SerializedName("vrel_jar") String vrelJar,
    @SerializedName("main_class") String mainClass,
    @SerializedName("jvm_args") List<String> jvmArgs) {}

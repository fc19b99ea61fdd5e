package net.quorvexmc.vrel;

import java.lang.instrument.Instrumentation;

/** Stands in for the Vrel agent: leaves a mark that the started server can report. */
public final class Agent {
  public static void premain(String arguments, Instrumentation instrumentation) {
    System.setProperty("quorvex.world.vrel", "loaded");
  }
}

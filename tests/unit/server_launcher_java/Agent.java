package org.example.vrel;

/** Stands in for Vrel: proves that it was attached as an agent. */
public class Agent {
  public static void premain(String arguments) {
    System.setProperty("test.agent", "loaded");
  }
}

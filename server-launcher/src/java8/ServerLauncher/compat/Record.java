package ServerLauncher.compat;

/** Java 8 has no record classes; value classes of the Java 8 build extend this instead. */
public abstract class Record {
  protected Record() {}

  @Override
  public abstract boolean equals(Object other);

  @Override
  public abstract int hashCode();

  @Override
  public abstract String toString();
}

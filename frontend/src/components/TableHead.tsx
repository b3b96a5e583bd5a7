// The head row of a table; the columns named in `nums` hold figures and are right-aligned.
export function TableHead({ names, nums = [] }: { names: string[]; nums?: string[] }) {
  return (
    <thead>
      <tr>
        {names.map((n, i) => (
          <th key={`${n}-${i}`} className={nums.includes(n) ? 'num' : undefined}>
            {n}
          </th>
        ))}
      </tr>
    </thead>
  );
}
